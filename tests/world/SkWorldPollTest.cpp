// The poll and epoll sensor sets, the poll and epoll modes of the loop, and
// the large select sets.
#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "WorldTestUtil.h"
#include "world/SkUtilTime.h"

// epoll_create1 fails while this is set (as when the process has no
// descriptor left; running out for real would also starve the sanitizers).
int gFailEpollCreate = 0;
// Defined in the test program, this takes the place of the C library's function at link time. The
// normal path goes through the raw system call, because calling epoll_create1 by name would come
// back here. EMFILE is the error 24 that a later test looks for in the log.
extern "C" int epoll_create1(int flags) noexcept {
  if (gFailEpollCreate) {
    errno = EMFILE;
    return -1;
  }
  return static_cast<int>(syscall(SYS_epoll_create1, flags));
}

namespace {

using wt::runLoop;
using wt::SockPair;

void noRd(SkSensorRdFd*) {}
void noWr(SkSensorWrFd*) {}

// One call of the notify hook. Of the record just its presence is kept, so a notice stays valid
// for comparison after the record itself is gone.
struct Notice {
  int fd, events;
  bool hasRecord;
  bool operator==(const Notice& o) const { return fd == o.fd && events == o.events && hasRecord == o.hasRecord; }
};
// gtest uses this to print the lists when a comparison of notices fails.
std::ostream& operator<<(std::ostream& os, const Notice& n) {
  return os << "{" << n.fd << "," << n.events << "," << n.hasRecord << "}";
}
std::vector<Notice> gNotices;
// Serves as the poll notify hook, either set in sPollNotify or handed to initPoll. The entry it is
// told of must carry no results, hence the check of revents.
void recordNotice(const struct pollfd* p, SkSensorRW* rw) {
  EXPECT_EQ(p->revents, 0);
  gNotices.push_back(Notice{p->fd, p->events, rw != nullptr});
}

// Kernel interest of fd in the epoll descriptor epfd (from /proc), or -1
// when fd is not in its list.
long kernelMask(int epfd, int fd) {
  std::string text = wt::readFile("/proc/self/fdinfo/" + std::to_string(epfd));
  std::string key = "tfd: ";
  // The search steps on by one character from the last match, so a list with several descriptors
  // is walked to its end.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    int tfd = -1;
    unsigned long ev = 0;
    // Both fields must parse before the number is compared. The mask is in hexadecimal, as the
    // kernel prints it.
    if (std::sscanf(text.c_str() + at, "tfd: %d events: %lx", &tfd, &ev) == 2 && tfd == fd)
      return static_cast<long>(ev);
  }
  return -1;
}

struct SetTest : wt::WorldTest {
  // The hook is static and would outlive the test, so it is cleared before the base class tears
  // the world down. Otherwise later removals would still reach recordNotice.
  void TearDown() override {
    SkWorld::sPollNotify = nullptr;
    wt::WorldTest::TearDown();
  }
};

// Works on a set of its own, without the loop. Nothing here waits in poll(), so the descriptor
// numbers are plain keys and need not be open.
TEST_F(SetTest, PollSetEntriesFollowTheRecords) {
  SkSensorPoll set(1023);
  ASSERT_EQ(set.mIsValid, 1);
  SkSensorRdFd rd(noRd, 5, 0, nullptr, nullptr);
  SkSensorWrFd wr(noWr, 5, 0, nullptr, nullptr);
  SkWorld::sPollNotify = recordNotice;
  gNotices.clear();
  ASSERT_NE(set.mAdd(5, &rd, nullptr), nullptr);
  EXPECT_EQ(set.mPollFds[0].fd, 5);
  EXPECT_EQ(set.mPollFds[0].events, POLLIN);
  // A second sensor keeps the first one's interest.
  SkSensorRW* rw = set.mAdd(5, nullptr, &wr);
  ASSERT_NE(rw, nullptr);
  EXPECT_EQ(rw->mSensorRd, &rd);
  EXPECT_EQ(set.mPollFds[0].events, POLLIN | POLLOUT);
  EXPECT_EQ(set.mPollIdx, 1);
  // Disabling takes the write bit out of the entry but keeps the record, which is why enabling
  // hands back the same rw pointer.
  EXPECT_EQ(set.mDisableSensor(5, nullptr, &wr), 1);
  EXPECT_EQ(set.mPollFds[0].events, POLLIN);
  EXPECT_EQ(set.mEnableSensor(5, nullptr, &wr), rw);
  EXPECT_EQ(set.mPollFds[0].events, POLLIN | POLLOUT);
  // Just the two mAdd calls are listed. The disable and enable made directly on the set succeeded
  // and sent no notice, unlike the failing disable further down.
  EXPECT_EQ(gNotices, (std::vector<Notice>{{5, POLLIN, true}, {5, POLLIN | POLLOUT, true}}));

  // Removal keeps the order of the others.
  SkSensorRdFd r4(noRd, 4, 0, nullptr, nullptr), r7(noRd, 7, 0, nullptr, nullptr), r9(noRd, 9, 0, nullptr, nullptr);
  set.mAdd(4, &r4, nullptr);
  set.mAdd(7, &r7, nullptr);
  set.mAdd(9, &r9, nullptr);
  short out = -1;
  // The last argument receives the interest that remains. Descriptor 7 had one sensor, so it is 0
  // and the entry goes: 5, 4, 7, 9 becomes 5, 4, 9. Descriptor 5 below still has its read sensor,
  // so POLLIN remains and its entry stays.
  EXPECT_EQ(set.mDel(7, &r7, nullptr, &out), 1);
  EXPECT_EQ(out, 0);
  ASSERT_EQ(set.mPollIdx, 3);
  EXPECT_EQ(set.mPollFds[0].fd, 5);
  EXPECT_EQ(set.mPollFds[1].fd, 4);
  EXPECT_EQ(set.mPollFds[2].fd, 9);
  // Entries and records go in step: one entry for each record held.
  EXPECT_EQ(set.mPollIdx, set.mRWArray->mGetHoldNum());
  EXPECT_EQ(set.mDel(5, nullptr, &wr, &out), 1);  // the read sensor is left
  EXPECT_EQ(out, POLLIN);

  // A record whose entry is missing: the notification still goes out.
  set.mPollFds[2].fd = 99;
  // Place 2 belongs to descriptor 9. With 99 written there, the lookup for 9 finds no entry
  // although its record exists. Earlier notices are cleared so that the one from the failing call
  // stands alone.
  gNotices.clear();
  EXPECT_EQ(set.mDisableSensor(9, &r9, nullptr), 0);
  EXPECT_EQ(gNotices, (std::vector<Notice>{{9, 0, true}}));
  EXPECT_NE(log().find("<SkSensorPoll::mDisableSensor> Modify (9,0x0) Fail"), std::string::npos);
  // The entry is put right again, so that records and entries match before the growth below.
  set.mPollFds[2].fd = 9;

  // Growth: the entry array follows the record array.
  SkSensorRdFd big(noRd, 2000, 0, nullptr, nullptr);
  // Descriptor 2000 does not fit the 1024 places, so the record array doubles to 2048 and mPollCap
  // must reach the same size. The three records held at that moment are 5, 4 and 9.
  ASSERT_NE(set.mAdd(2000, &big, nullptr), nullptr);
  EXPECT_EQ(set.mRWArray->mGetMaxEleNum(), 2048u);
  EXPECT_EQ(set.mPollCap, 2048);
  EXPECT_NE(log().find("SkSensorPoll::mRWArray Grow (1024) --> (2048). hold(3)"), std::string::npos);
  EXPECT_EQ(set.mForcedDel(2000), 1);
  EXPECT_EQ(set.mRecord(2000), nullptr);

  EXPECT_EQ(set.mAdd(-1, &rd, nullptr), nullptr);
  EXPECT_NE(log().find("<SkSensorPoll::mAdd> Invalid Negative fd(-1)"), std::string::npos);
}

int gHits = 0;
// Reads until nothing is left, because a level-triggered wait would report leftover bytes again
// and spoil the count. The descriptor must be non-blocking, or the last read would hang. gHits
// counts calls, not bytes.
void countRd(SkSensorRdFd* s) {
  char buf[16];
  while (read(s->mFd, buf, sizeof(buf)) > 0) {
  }
  gHits++;
}

// The steps form one sequence on the same descriptor, each starting from the state the previous
// one left, so their order matters. Disabling both sensors takes the descriptor out of the
// kernel's list while the record stays; deleting the last sensor removes the record as well.
TEST_F(SetTest, EpollSetKeepsLevelTriggeredInterestInTheKernel) {
  SkSensorDevPoll set(1023);
  ASSERT_EQ(set.mIsValid, 1);
  SockPair sp;
  int fd = sp.fd[0];
  SkSensorRdFd rd(countRd, fd, 0, nullptr, nullptr);
  SkSensorWrFd wr(noWr, fd, 0, nullptr, nullptr);
  const long kIO = EPOLLIN | EPOLLOUT;
  struct Step {
    const char* what;
    std::function<bool()> run;
    long mask;  // kernel interest afterwards (-1: not in the list)
    bool record;
  } steps[] = {
      {"add read", [&] { return set.mAdd(fd, &rd, nullptr) != nullptr; }, EPOLLIN, true},
      {"add write", [&] { return set.mAdd(fd, nullptr, &wr) != nullptr; }, EPOLLIN | EPOLLOUT, true},
      {"enable read", [&] { return set.mEnableSensor(fd, &rd, nullptr) != nullptr; }, EPOLLIN | EPOLLOUT, true},
      {"disable both", [&] { return set.mDisableSensor(fd, &rd, &wr) == 1; }, -1, true},
      {"enable read again", [&] { return set.mEnableSensor(fd, &rd, nullptr) != nullptr; }, EPOLLIN, true},
      {"delete read", [&] { return set.mDel(fd, &rd, nullptr) == 1; }, -1, false},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_TRUE(s.run());
    long m = kernelMask(set.mFd, fd);
    // The kernel adds the error and hang-up bits to the interest by itself, so the comparison is
    // cut down to the read, write and edge-trigger bits.
    EXPECT_EQ(m < 0 ? -1 : (m & (kIO | EPOLLET)), s.mask);  // never edge-triggered
    EXPECT_EQ(set.mRecord(fd) != nullptr, s.record);
  }
  // A descriptor closed and opened again under the same number while its
  // record was kept: the kernel forgot it, the next sensor enters it anew.
  ASSERT_NE(set.mAdd(fd, &rd, nullptr), nullptr);
  close(fd);  // the kernel drops it from the list
  int q[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, q), 0);
  // The case needs the same number with a new open file behind it. If the socket pair did not get
  // that number, dup2 puts it there.
  if (q[0] != fd) {  // usually the lowest free number is fd itself
    ASSERT_EQ(dup2(q[0], fd), fd);
    close(q[0]);
  }
  EXPECT_EQ(kernelMask(set.mFd, fd), -1);
  // The kept record still says the descriptor is listed, but the kernel refuses to modify an entry
  // it no longer has, so the set must add it afresh. Both bits are expected afterwards: the write
  // sensor is new and the read sensor comes from the kept record.
  EXPECT_NE(set.mAdd(fd, nullptr, &wr), nullptr);
  EXPECT_EQ(kernelMask(set.mFd, fd) & kIO, kIO);
  close(q[1]);
}

TEST_F(SetTest, EpollWaitOnAnEmptySetAndEveryResultDispatched) {
  SkSensorDevPoll set(1023);
  ASSERT_EQ(set.mIsValid, 1);
  // No descriptor: the wait still waits (and so the timers still run).
  struct timeval zero = {0, 0};
  EXPECT_EQ(set.mWaitForEvents(&zero), 0);
  struct timeval shortWait = {0, 2500};
  EXPECT_EQ(set.mWaitForEvents(&shortWait), 0);

  // A result in the last place of a full result buffer is served.
  SockPair sp;
  SkSensorRdFd rd(countRd, sp.fd[0], 0, nullptr, nullptr);
  ASSERT_NE(set.mAdd(sp.fd[0], &rd, nullptr), nullptr);
  ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
  // The result buffer is filled by hand instead of by a wait: each place is made void with
  // descriptor -1, then the last gets the real socket. A dispatch that stopped one place short
  // would return 0 and leave gHits at 0.
  std::memset(set.mPollFds, 0, sizeof(struct epoll_event) * static_cast<size_t>(set.mPollCap));
  for (int i = 0; i < set.mPollCap; i++) set.mPollFds[i].data.fd = -1;
  set.mPollFds[set.mPollCap - 1].events = EPOLLIN;
  set.mPollFds[set.mPollCap - 1].data.fd = sp.fd[0];
  gHits = 0;
  EXPECT_EQ(set.mDispatchSensors(set.mPollCap), 1);
  EXPECT_EQ(gHits, 1);
  EXPECT_EQ(set.mDispatchSensors(-1), 0);
  EXPECT_NE(log().find("<SkSensorDevPoll::mDispatchSensors> Invalid Negative rcvNum(-1)"), std::string::npos);
}

// ---- the modes on the real loop ----

struct ModeTest : SetTest, ::testing::WithParamInterface<int> {
  // The mode is chosen before the base SetUp runs, so that what it starts already follows the
  // parameter.
  void SetUp() override {
    mode = GetParam();
    SetTest::SetUp();
  }
};
INSTANTIATE_TEST_SUITE_P(Modes, ModeTest, WT_ALL_MODES);

// For tests that look into the records of a set, which select mode does not have.
struct SetModeTest : ModeTest {};
INSTANTIATE_TEST_SUITE_P(Modes, SetModeTest, ::testing::Values(wt::kPoll, wt::kEpoll), wt::ModeName());

// An owner that unregisters its sensor as soon as its read or write fails
// or finds the end of the stream.
struct Owner {
  int calls = 0;
};
// Reads a single byte. A result of 0 or less covers both the end of the stream and an error,
// including the error of reading from the write end of a pipe. The sensor's user pointer must be
// an Owner.
void ownerRd(SkSensorRdFd* s) {
  static_cast<Owner*>(s->mUserPtr)->calls++;
  char c;
  if (read(s->mFd, &c, 1) <= 0) SkWorld::sUnregisterRd(s);
}
void ownerWr(SkSensorWrFd* s) {
  static_cast<Owner*>(s->mUserPtr)->calls++;
  if (write(s->mFd, "x", 1) <= 0) SkWorld::sUnregisterWr(s);
}

// Covers conditions that arrive without plain readiness: the loop must still call the owner, since
// only the failing read or write tells it that the other side is gone.
TEST_P(ModeTest, ErrorOrHangUpAloneRunsTheOwnersCallback) {
  // Writing to a pipe without a reader raises SIGPIPE, which would end the test program before
  // ownerWr could see the failed write.
  signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* what;
    bool watchWriteEnd, writeSensor;
  } cases[] = {
      {"read end, writer gone (hang-up alone)", false, false},
      {"write end with a read sensor, reader gone (error alone)", true, false},
      {"write end with a write sensor, reader gone", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    int watched = c.watchWriteEnd ? p[1] : p[0];
    close(c.watchWriteEnd ? p[0] : p[1]);
    Owner o;
    SkSensorRdFd r(ownerRd, watched, 0, &o, nullptr);
    SkSensorWrFd w(ownerWr, watched, 0, &o, nullptr);
    if (c.writeSensor)
      ASSERT_NE(SkWorld::sRegisterWr(&w), nullptr);
    else
      ASSERT_NE(SkWorld::sRegisterRd(&r), nullptr);
    wt::Ticker ticker;  // the loop never sleeps
    runLoop(3);
    // Three passes are run, so a sensor still registered after its first failed call would be
    // called again and the count would exceed 1.
    EXPECT_EQ(o.calls, 1);  // told once, and it cleaned up
    SkWorld::sUnregisterRd(ticker.stored);
    close(watched);
  }
  signal(SIGPIPE, SIG_DFL);
}

void stopAfterWait(SkSensorTimer*) { SkWorld::sRunning = 0; }

// poll and epoll report a hang-up even for a descriptor whose requested events are 0. A disabled
// sensor must therefore be out of the wait altogether, or the loop would spin until the timer
// fires.
TEST_P(ModeTest, DescriptorNobodyListensToDoesNotWakeTheLoop) {
  gwSetClock(nullptr);
  SkWorld::sSetEpollWait(1, 0);  // the timer, not the epoll wait, bounds the wait
  SockPair sp;
  SkSensorWrFd w(noWr, sp.fd[0], 0, nullptr, nullptr);
  SkSensorWrFd* ws = SkWorld::sRegisterWr(&w);
  ASSERT_NE(ws, nullptr);
  ws->mDisable();
  close(sp.fd[1]);  // hang-up on a descriptor with no interest left
  sp.fd[1] = -1;
  SkSensorTimer t(stopAfterWait, 30, 30, nullptr, 0, 3000, 3);
  SkSensorTimer* ts = SkWorld::sRegisterTimer(&t);
  // The timer's callback ends the run after about 30 ms; the large pass limit is there so that a
  // spinning loop shows as a high count.
  int passes = runLoop(100000);
  EXPECT_LT(passes, 20);  // waits for the timer instead of waking for the hang-up
  SkWorld::sUnregisterTimer(ts);
  SkWorld::sUnregisterWr(ws);
}

// The byte on the bad socket is never read, so that descriptor stays ready. If it were left in the
// set, the second pass would log the error again.
TEST_P(SetModeTest, ReadySensorWithoutCallbackIsForcedOut) {
  SockPair bad, good;
  SkSensorRdFd silent(nullptr, bad.fd[0], 0, nullptr, nullptr);
  SkSensorRdFd served(countRd, good.fd[0], 0, nullptr, nullptr);
  SkSensorRdFd* ss = SkWorld::sRegisterRd(&silent);
  SkSensorRdFd* gs = SkWorld::sRegisterRd(&served);
  ASSERT_NE(ss, nullptr);
  ASSERT_EQ(write(bad.fd[1], "x", 1), 1);
  ASSERT_EQ(write(good.fd[1], "x", 1), 1);
  gHits = 0;
  runLoop(2);
  EXPECT_EQ(gHits, 1);
  std::string label = mode == wt::kPoll ? "<SkWorld::sDispatchPoll>" : "<SkSensorDevPoll::mDispatchSensors>";
  EXPECT_EQ(wt::countOf(log(), label + " ERROR:RdF["), 1);  // once: then it is out of the set
  SkSensorRW* rec =
      mode == wt::kPoll ? SkWorld::sSensorPoll->mRecord(bad.fd[0]) : SkWorld::sSensorDevPoll->mRecord(bad.fd[0]);
  EXPECT_EQ(rec, nullptr);
  // The forced removal also cuts the sensor's link to its record. The sensor itself remains
  // registered, and the test unregisters it below.
  EXPECT_EQ(ss->mSensorRW, nullptr);
  SkWorld::sUnregisterRd(ss);
  SkWorld::sUnregisterRd(gs);
}

// Calls pollError directly instead of provoking a failing wait, and gives it three records: one
// with no enabled sensor, one whose sensor has no callback, and one in order that must survive.
TEST_P(SetModeTest, WaitErrorDropsDescriptorsWithoutSensorsOrCallbacks) {
  SockPair a, b, c;
  SkSensorRdFd quiet(noRd, a.fd[0], 0, nullptr, nullptr);      // disabled: record without sensors
  SkSensorRdFd silent(nullptr, b.fd[0], 0, nullptr, nullptr);  // no callback
  SkSensorRdFd fine(noRd, c.fd[0], 0, nullptr, nullptr);
  SkSensorRdFd* qs = SkWorld::sRegisterRd(&quiet);
  SkSensorRdFd* ss = SkWorld::sRegisterRd(&silent);
  SkSensorRdFd* fs = SkWorld::sRegisterRd(&fine);
  qs->mDisable();
  if (mode == wt::kPoll)
    SkWorld::pollError(SkWorld::sSensorPoll);
  else
    SkWorld::pollError(SkWorld::sSensorDevPoll);
  auto rec = [&](int fd) {
    return mode == wt::kPoll ? SkWorld::sSensorPoll->mRecord(fd) : SkWorld::sSensorDevPoll->mRecord(fd);
  };
  EXPECT_EQ(rec(a.fd[0]), nullptr);
  EXPECT_EQ(rec(b.fd[0]), nullptr);
  EXPECT_NE(rec(c.fd[0]), nullptr);
  // The two dropped descriptors end differently: the sensor without a callback loses its place in
  // the array, whereas the disabled one loses just its record. That is why ss is not unregistered
  // at the end, but qs is.
  EXPECT_FALSE(SkWorld::sRdFdArray[0]->mIsUsed(static_cast<uint32_t>(ss->mArrId)));  // unregistered
  EXPECT_TRUE(SkWorld::sRdFdArray[0]->mIsUsed(static_cast<uint32_t>(qs->mArrId)));   // the owner's still
  std::string set = mode == wt::kPoll ? "sSensorPoll" : "sSensorDevPoll";
  for (int fd : {a.fd[0], b.fd[0]})
    EXPECT_NE(log().find("<SkWorld::pollError> SkWorld::" + set + "->mDel(" + std::to_string(fd) + ") OK"),
              std::string::npos);
  SkWorld::sUnregisterRd(qs);
  SkWorld::sUnregisterRd(fs);
}

TEST_P(SetModeTest, MinimumReloadWithASet) {
  wt::captureLog(logPath, LOG_INFO);
  SkSensorTimer t(stopAfterWait, 100, 100, nullptr, 0, 3000, 3);
  SkSensorTimer* s = SkWorld::sRegisterTimer(&t);
  // A reload that is too small is raised, not refused: asking for 1 leaves 2, with a line in the
  // log.
  s->mSetReload(1);
  EXPECT_EQ(s->mReloadMs, 2u);
  EXPECT_NE(log().find("the minimum reload(1) value is 2"), std::string::npos);
  SkWorld::sUnregisterTimer(s);
}

TEST_P(ModeTest, UnregisteringADisabledSensorLeavesNoRecord) {
  if (mode == wt::kSelect) GTEST_SKIP() << "no records in select mode";
  SockPair sp;
  SkSensorRdFd r(noRd, sp.fd[0], 0, nullptr, nullptr);
  SkSensorWrFd w(noWr, sp.fd[0], 0, nullptr, nullptr);
  SkSensorRdFd* rs = SkWorld::sRegisterRd(&r);
  SkSensorWrFd* ws = SkWorld::sRegisterWr(&w);
  auto rec = [&] {
    return mode == wt::kPoll ? SkWorld::sSensorPoll->mRecord(sp.fd[0]) : SkWorld::sSensorDevPoll->mRecord(sp.fd[0]);
  };
  rs->mDisable();
  ws->mDisable();
  ASSERT_NE(rec(), nullptr);  // kept while disabled
  // Both sensors are disabled, so the shared record names neither of them. Removing the write
  // sensor takes the record away although the read sensor is still registered, and that sensor
  // must cope with having none.
  SkWorld::sUnregisterWr(ws);
  // The read sensor's record went with the write sensor: enabling enters it again.
  rs->mEnable();
  ASSERT_NE(rs->mSensorRW, nullptr);
  EXPECT_EQ(rec()->mSensorRd, rs);
  rs->mDisable();
  SkWorld::sUnregisterRd(rs);
  EXPECT_EQ(rec(), nullptr);
}

TEST_F(SetTest, EpollWaitIsTheShorterOfTimersAndEpollWait) {
  mode = wt::kEpoll;
  // SetUp has already started a world, so it is closed and started again for the mode to take
  // effect.
  SkWorld::sClose();
  startWorld();
  wt::captureLog(logPath, LOG_INFO);
  struct Case {
    int waitSec, waitUs;
    long timerMs;      // -1: no timer
    const char* line;  // expected wait trace, or nullptr for none
  } cases[] = {
      {0, 1000, 10000, "<mWaitForEvents> tv_sec(0) msec(1)"},  // the epoll wait
      {5, 0, 20, "<mWaitForEvents> tv_sec(0) msec(20)"},       // the timer is nearer
      {0, 1000, 0, "<mWaitForEvents> tv_sec(0) msec(0)"},      // due now
      {0, 1000, -1, nullptr},                                  // no limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timerMs);
    // The log is emptied for each case, so that a wait line of the previous one cannot satisfy or
    // spoil the search.
    ASSERT_EQ(truncate(logPath.c_str(), 0), 0);
    SkWorld::sSetEpollWait(c.waitSec, c.waitUs);
    SkSensorTimer* ts = nullptr;
    if (c.timerMs >= 0) {
      // The local t ends with this block, so from here on the timer is reached through ts, the
      // pointer that registration returned.
      SkSensorTimer t([](SkSensorTimer*) {}, static_cast<uint32_t>(c.timerMs), 1000, nullptr, 0, 3000, 3);
      ts = SkWorld::sRegisterTimer(&t);
    }
    runLoop(1);
    std::string text = log();
    if (c.line)
      EXPECT_NE(text.find(c.line), std::string::npos) << text.substr(0, 2000);
    else
      EXPECT_EQ(text.find("<mWaitForEvents>"), std::string::npos);
    if (ts) SkWorld::sUnregisterTimer(ts);
  }
}

// The timeout is in whole milliseconds: 2500 us gives 2, but 400 us gives 1 and not 0, since a
// zero timeout would make the loop spin until the timer is due.
TEST_F(SetTest, PollTimeoutFromTheTimers) {
  mode = wt::kPoll;
  SkWorld::sClose();
  startWorld();
  struct Case {
    long dueInUs;  // -1: no timer
    int ms;
  } cases[] = {{-1, 360000000}, {2500, 2}, {0, 0}, {400, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dueInUs);
    SkSensorTimer* ts = nullptr;
    if (c.dueInUs >= 0) {
      SkSensorTimer t([](SkSensorTimer*) {}, 0, 100, nullptr, 0, 3000, 3);
      ts = SkWorld::sRegisterTimer(&t);
      struct timeval now;
      gwGetTimeOfDay(&now);
      struct timeval in = {c.dueInUs / 1000000, c.dueInUs % 1000000};
      // The due time is set by hand, because a delay given to the constructor could not express
      // fractions of a millisecond.
      ts->mDueTv = skUtilTvAdd(now, in);
    }
    struct pollfd buf[8];
    // The start value -5 matches no expected result, so a timeout left unset would show.
    int count = 0, ms = -5;
    SkWorld::sMakePollFds(buf, 8, &count, &ms);
    EXPECT_EQ(ms, c.ms);
    EXPECT_EQ(count, SkWorld::sSensorPoll->mPollIdx);  // the signal pipe
    if (ts) SkWorld::sUnregisterTimer(ts);
  }
  // The window never goes beyond the buffer.
  std::vector<std::unique_ptr<SockPair>> pairs;
  std::vector<SkSensorRdFd*> stored;
  for (int i = 0; i < 6; i++) {
    pairs.emplace_back(new SockPair);
    SkSensorRdFd s(noRd, pairs.back()->fd[0], 0, nullptr, nullptr);
    stored.push_back(SkWorld::sRegisterRd(&s));
  }
  struct pollfd buf[4];
  // The caller has already used one place of the four. The set holds more than the three left, six
  // sockets and the signal pipe, so the window starts at 1, takes 3 entries and brings the count
  // to 4.
  int count = 1, ms = 0;
  SkWorld::sMakePollFds(buf, 4, &count, &ms);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(SkWorld::sSensorPoll->mWinStart, 1);
  EXPECT_EQ(SkWorld::sSensorPoll->mWinCount, 3);
  EXPECT_EQ(SkWorld::sDispatchPoll(buf, -1), 0);
  EXPECT_NE(log().find("<SkWorld::sDispatchPoll> Invalid Negative rcvNum(-1)"), std::string::npos);
  for (auto* s : stored) SkWorld::sUnregisterRd(s);
}

TEST_F(SetTest, PollNotifyIsToldOfEveryInterestChange) {
  SkWorld::sClose();
  ASSERT_EQ(SkWorld::initPoll(0, 2050, 10, 2050, 10, 100, 0, 0, 1023, recordNotice), 1);
  // Drops the notices sent while the world was starting.
  gNotices.clear();
  SockPair sp;
  int fd = sp.fd[0];
  SkSensorRdFd r(noRd, fd, 0, nullptr, nullptr);
  SkSensorWrFd w(noWr, fd, 0, nullptr, nullptr);
  SkSensorRdFd* rs = SkWorld::sRegisterRd(&r);
  SkSensorWrFd* ws = SkWorld::sRegisterWr(&w);
  ws->mDisable();
  ws->mEnable();
  SkWorld::sUnregisterWr(ws);
  SkWorld::sUnregisterRd(rs);
  // One notice for each of the six calls above, in their order. The last has no events and no
  // record, as the descriptor has left the set with its final sensor.
  EXPECT_EQ(gNotices, (std::vector<Notice>{{fd, POLLIN, true},
                                           {fd, POLLIN | POLLOUT, true},
                                           {fd, POLLIN, true},
                                           {fd, POLLIN | POLLOUT, true},
                                           {fd, POLLIN, true},
                                           {fd, 0, false}}));
}

// ---- start-up in a child process (descriptor limits are the process's) ----

// Runs body in a forked child; its text (empty when all went well) comes back.
std::string inChild(const std::function<std::string()>& body) {
  int p[2];
  if (pipe(p) != 0) return "pipe";
  // Output still buffered at the fork would exist in both processes and could be written twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string r = body();
    ssize_t w = write(p[1], r.data(), r.size());
    (void)w;
    // Leaves at once, without the exit handlers and static destructors that belong to the parent's
    // test run.
    _exit(0);
  }
  // The parent's copy of the write end must be closed, or its read would never see the end of the
  // stream. It reads before it waits for the child, so a text longer than the pipe's buffer cannot
  // block both.
  close(p[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // A child that was killed may have sent no text, which would look like success, so its exit
  // status adds some.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) out += " child ended badly";
  return out;
}

// Returns from the body with the condition as text. A gtest assertion would be recorded in the
// child's copy of the test state and lost with it.
#define CHILD_CHECK(cond) \
  if (!(cond)) return std::string("failed: ") + #cond

TEST_F(SetTest, UnusableEpollSetLeavesSelectMode) {
  std::string r = inChild([&]() -> std::string {
    wt::captureLog(logPath, LOG_CRIT);
    // Set in the child, so the parent's own flag stays 0 even when a check returns early.
    gFailEpollCreate = 1;
    CHILD_CHECK(SkWorld::init(0, 2050, 10, 2050, 10, 100, 0, 0, 1023) == 1);
    gFailEpollCreate = 0;
    CHILD_CHECK(SkWorld::sSensorDevPoll == nullptr);
    CHILD_CHECK(SkWorld::sFdTableSize == 2048);
    std::string text = log();
    CHILD_CHECK(text.find("<SkSensorDevPoll::SkSensorDevPoll> mFd = epoll_create(1023) Fail. err(24,") !=
                std::string::npos);
    CHILD_CHECK(text.find("sSensorDevPoll->mIsValid is uFalse. maxFd(1023)") != std::string::npos);
    SkSensorRdFd s(noRd, 0, 0, nullptr, nullptr);
    SkSensorRdFd* stored = SkWorld::sRegisterRd(&s);
    // init succeeds without the epoll set, and a newly registered sensor must then appear in the
    // select set.
    CHILD_CHECK(stored != nullptr && skFdIsSet(0, &SkWorld::sRdFdSet));  // served by select
    return "";
  });
  EXPECT_EQ(r, "");
}

int gLargeHits = 0;
void largeRd(SkSensorRdFd* s) {
  char c;
  while (read(s->mFd, &c, 1) > 0) {
  }
  gLargeHits++;
}

TEST_F(SetTest, LargeSelectSetsServeDescriptorsAbove1023) {
  // Below 1024 only a warning.
  wt::captureLog(logPath, LOG_WARN | LOG_MAJ | LOG_CRIT);
  SkWorld::sSetMaxFd(1000);
  EXPECT_EQ(SkWorld::sLargeFdSet, 0);
  EXPECT_NE(log().find("max_fd[1000] < 1024"), std::string::npos);

  // qemu-user copies a select() set into the host's fixed 1024-descriptor
  // set and aborts above it: the board's own kernel takes the large set.
  GW_SKIP_UNDER_EMULATOR("select() above descriptor 1023 aborts the emulator");
  constexpr unsigned kMax = 4096;
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // Raising a hard limit needs privilege, so a lower one skips the test. The child sets both
  // limits to 4096, which an ordinary process could not undo; the parent keeps its own.
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < kMax) GTEST_SKIP() << "hard descriptor limit below " << kMax;
  std::string r = inChild([&]() -> std::string {
    SkWorld::sSetMaxFd(kMax);
    CHILD_CHECK(SkWorld::sLargeFdSet == 1);
    struct rlimit now;
    getrlimit(RLIMIT_NOFILE, &now);
    CHILD_CHECK(now.rlim_cur == kMax && now.rlim_max == kMax);
    CHILD_CHECK(SkWorld::init(0, 2050, 10, 2050, 10, 100, 0, 0, 0) == 1);
    CHILD_CHECK(SkWorld::sFdTableSize == 20480);
    CHILD_CHECK(SkWorld::sFdLimit() == 20480);
    // 40 ready descriptors from 2000 up: the bit walk over the large set.
    std::vector<int> peers;
    for (int i = 0; i < 40; i++) {
      int sp[2];
      CHILD_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sp) == 0);
      // dup2 gives the sockets numbers above 1023: 2000 to 2039 are watched and 3000 to 3039
      // write, within the limit of 4096. The copies share the open file, so they stay non-blocking
      // as largeRd needs.
      CHILD_CHECK(dup2(sp[0], 2000 + i) == 2000 + i);
      CHILD_CHECK(dup2(sp[1], 3000 + i) == 3000 + i);
      close(sp[0]);
      close(sp[1]);
      SkSensorRdFd s(largeRd, 2000 + i, 0, nullptr, nullptr);
      CHILD_CHECK(SkWorld::sRegisterRd(&s) != nullptr);
      CHILD_CHECK(write(3000 + i, "x", 1) == 1);
    }
    // The first number outside the table, since valid descriptors run from 0 to 20479.
    // Registration refuses it on the number alone; it is never opened.
    SkSensorRdFd beyond(largeRd, 20480, 0, nullptr, nullptr);
    CHILD_CHECK(SkWorld::sRegisterRd(&beyond) == nullptr);
    gLargeHits = 0;
    runLoop(2);
    // Each callback drains its socket, so the second pass finds nothing more and the total is
    // exactly one call for each of the 40.
    CHILD_CHECK(gLargeHits == 40);
    CHILD_CHECK(log().find("ERROR:SkSensorRdFd fd(20480) Out of Range(0,20480)") != std::string::npos);
    SkWorld::sClose();
    return "";
  });
  EXPECT_EQ(r, "");
}

}  // namespace

namespace {

int gEntryPasses = 0;
int gEntryPipe[2] = {-1, -1};
// From the second pass on every wait is ended by a byte on the wake pipe.
void entryHook() {
  // The first pass needs no help, because the socket's byte is already waiting.
  if (++gEntryPasses < 2) return;
  // The third pass clears sRunning before its wait, yet still writes a byte, so that this last
  // wait ends too.
  if (gEntryPasses >= 3) SkWorld::sRunning = 0;
  ssize_t w = write(gEntryPipe[1], "w", 1);
  (void)w;
}

// Traces three passes: the first serves the socket, the second and third the wake pipe, so gHits
// goes 1, 2, 3. Without the hook's bytes the later waits would have nothing to end them.
TEST_F(SetTest, PollModeAlsoRunsUnderTheSelectLoopEntry) {
  SkWorld::sClose();
  ASSERT_EQ(SkWorld::initPoll(0, 2050, 10, 2050, 10, 100, 0, 0, 1023, nullptr), 1);
  // Non-blocking, since countRd reads the pipe until it is empty.
  ASSERT_EQ(pipe2(gEntryPipe, O_NONBLOCK), 0);
  SockPair sp;
  ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
  SkSensorRdFd r(countRd, sp.fd[0], 0, nullptr, nullptr);
  SkSensorRdFd wake(countRd, gEntryPipe[0], 1, nullptr, nullptr);
  SkSensorRdFd* rs = SkWorld::sRegisterRd(&r);
  SkSensorRdFd* ws = SkWorld::sRegisterRd(&wake);
  gHits = 0;
  gEntryPasses = 0;
  SkWorld::sSetPreWaitHook(entryHook);
  SkWorld::sMainLoop();  // each pass waits in poll()
  // The hook is static and writes to the pipe, so it is removed before the pipe is closed.
  SkWorld::sSetPreWaitHook(nullptr);
  EXPECT_EQ(gEntryPasses, 3);
  EXPECT_EQ(gHits, 3);  // the socket, then the wake pipe twice
  SkWorld::sUnregisterRd(rs);
  SkWorld::sUnregisterRd(ws);
  close(gEntryPipe[0]);
  close(gEntryPipe[1]);
}

}  // namespace
