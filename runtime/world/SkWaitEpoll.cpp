// The epoll mode of the world: the epoll set keeps the descriptor interest
// in the kernel, waits inside the select loop's pass and dispatches.
#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "containers/GenArray.h"
#include "containers/GenErr.h"
#include "log/ULog.h"
#include "world/SkSensorPoll.h"
#include "world/SkWaitMode.h"
#include "world/SkWorld.h"

namespace {

// Level-triggered interest from the record's sensors.
int maskOf(const SkSensorRW* rw) {
  // Both sensors give EPOLLIN | EPOLLOUT, 0x1 | 0x4 = 0x5; a record without sensors gives 0, which
  // mModifyEvents takes as a request to leave the epoll set.
  int m = 0;
  if (rw->mSensorRd) m |= EPOLLIN;
  if (rw->mSensorWr) m |= EPOLLOUT;
  return m;
}

// The descriptor number travels in ev.data.fd and comes back with the result, which is how
// mDispatchSensors knows whom a result belongs to. Returns epoll_ctl's own result, so callers read
// errno right after a failure.
int ctl(int epfd, int op, int fd, int mask) {
  struct epoll_event ev;
  std::memset(&ev, 0, sizeof(ev));
  ev.events = static_cast<uint32_t>(mask);
  ev.data.fd = fd;
  return epoll_ctl(epfd, op, fd, &ev);
}

int forcedDel(int fd) { return SkWorld::sSensorDevPoll ? SkWorld::sSensorDevPoll->mForcedDel(fd) : 0; }

}  // namespace

// ---- the epoll set ----

SkSensorDevPoll::SkSensorDevPoll(int maxFd) : mFd(-1), mPollFds(nullptr), mRWArray(nullptr), mIsValid(0), mPollCap(0) {
  // Descriptors index the record array directly, so maxFd 1023 needs 1024 places; a negative maxFd
  // still gets one. mIsValid becomes 1 only at the very end, so each early return below leaves a
  // set that mOpen deletes.
  int size = maxFd >= 0 ? maxFd + 1 : 1;
  mFd = epoll_create1(EPOLL_CLOEXEC);
  if (mFd < 0) {
    int e = errno;
    ULOG(LOG_CRIT, APP, "<SkSensorDevPoll::SkSensorDevPoll> mFd = epoll_create(%d) Fail. err(%d,%s", maxFd, e,
         strerror(e));
    return;
  }
  // The set passes itself as the array's user value, and the grow function gets it back through
  // mGetUser to enlarge mPollFds along with the array.
  mRWArray = new (std::nothrow) SkSensorRWArray(static_cast<uint32_t>(size), static_cast<uint32_t>(size), nullptr, this,
                                                skSensorDevPollRWArrayGrowNotifyFn, 1);
  if (!mRWArray || !mRWArray->mIsValid()) {
    ULOG(LOG_MIN, APP, "<SkSensorDevPoll::SkSensorDevPoll> mRWArray = new SkSensorRWArray(%d,%d) Fail", size, size);
    delete mRWArray;
    mRWArray = nullptr;
    return;
  }
  size_t bytes = static_cast<size_t>(size) * sizeof(struct epoll_event);
  mPollFds = static_cast<struct epoll_event*>(std::calloc(static_cast<size_t>(size), sizeof(struct epoll_event)));
  if (!mPollFds) {
    ULOG(LOG_MIN, APP, "<SkSensorDevPoll::SkSensorDevPoll> mPollFds = malloc(%d) Fail", static_cast<int>(bytes));
    return;
  }
  mPollCap = size;
  mIsValid = 1;
}

SkSensorDevPoll::~SkSensorDevPoll() {
  // Runs for partly built sets too: mFd may be -1 and either pointer null, and free and delete
  // accept null. The kernel releases the interest list with the epoll instance, so the descriptors
  // are not removed one by one.
  if (mFd >= 0) close(mFd);
  mFd = -1;
  std::free(mPollFds);
  mPollFds = nullptr;
  delete mRWArray;
  mRWArray = nullptr;
}

SkSensorRW* SkSensorDevPoll::mRecord(int fd) const { return skRecordOf(mRWArray, fd); }

// Enters fd in the kernel's list, or changes its mask when it is already there, so callers need
// not know which holds. Returns 1 on success and 0 on failure, and leaves the record array alone.
int SkSensorDevPoll::mSetEvents(int fd, int mask) {
  if (fd < 0) {
    ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mSetEvents> Invalid fd(%d)", fd);
    return 0;
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorDevPoll::mSetEvents> fd(%d) ev(0x%x) begin", fd, static_cast<unsigned>(mask));
  int r = ctl(mFd, EPOLL_CTL_ADD, fd, mask);
  if (r != 0 && errno == EEXIST) r = ctl(mFd, EPOLL_CTL_MOD, fd, mask);  // still in the kernel's list
  if (r != 0) {
    int e = errno;
    ULOG(LOG_MIN, APP, "<SkSensorDevPoll:mSetEvents> epoll_ctl(mFd,EPOL_CTL_ADD) Fail. fd(%d) emask(0x%x) err(%d,%s)",
         fd, static_cast<unsigned>(mask), e, strerror(e));
    return 0;
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorDevPoll::mSetEvents> fd(%d) ev(0x%x) end", fd, static_cast<unsigned>(mask));
  return 1;
}

// Brings the kernel in line with a record's mask, moving the descriptor in or out of the list as
// needed. For example, disabling the last sensor gives mask 0 and a removal; enabling it later
// gives EPOLL_CTL_MOD with ENOENT, and mSetEvents adds it again.
int SkSensorDevPoll::mModifyEvents(int fd, int mask) {
  if (fd < 0) {
    ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mModifyEvents> Invalid fd(%d)", fd);
    return 0;
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorDevPoll::mModifyEvents> fd(%d) ev(0x%x) begin", fd, static_cast<unsigned>(mask));
  // The kernel reports errors and hang-ups whatever the mask: a descriptor
  // nobody listens to leaves the list until a sensor wants it again.
  if (mask == 0) return mResetEvents(fd);
  int r = ctl(mFd, EPOLL_CTL_MOD, fd, mask);
  // Not in the list: taken out while empty, or closed and opened again
  // under the same number.
  if (r != 0 && errno == ENOENT) return mSetEvents(fd, mask);
  if (r != 0) {
    int e = errno;
    ULOG(LOG_MIN, APP,
         "<SkSensorDevPoll::mModifyEvents> epoll_ctl(mFd,EPOL_CTL_MOD) Fail. fd(%d) emask(0x%x) err(%d,%s)", fd,
         static_cast<unsigned>(mask), e, strerror(e));
    return 0;
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorDevPoll::mModifyEvents> fd(%d) ev(0x%x) end", fd, static_cast<unsigned>(mask));
  return 1;
}

int SkSensorDevPoll::mResetEvents(int fd) {
  if (fd < 0) {
    ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mResetEvents> Invalid fd(%d)", fd);
    return 0;
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorDevPoll::mResetEvents> fd(%d) begin", fd);
  // A failed removal still counts as success: the descriptor may have been closed already or taken
  // out when its mask became 0, and callers must be able to go on and free the record. Only a
  // negative fd returns 0.
  if (ctl(mFd, EPOLL_CTL_DEL, fd, 0) != 0) {
    int e = errno;
    ULOG(LOG_DEB3, LIBSK,
         "<SkSensorDevPoll::mResetEvents> epoll_ctl(mFd,EPOL_CTL_DEL) Fail. fd(%d) err(%d,%s). The close of an fd will "
         "cause it to be removed from all epoll sets automatically. So this error event is ignored",
         fd, e, strerror(e));
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorDevPoll::mResetEvents> fd(%d) end", fd);
  return 1;
}

// Gives fd a record and kernel interest, for one sensor or both; a null argument leaves that side
// of an existing record as it is. On failure the record is put back as it was, or released if it
// was new, and null is returned.
SkSensorRW* SkSensorDevPoll::mAdd(int fd, SkSensorRdFd* rd, SkSensorWrFd* wr) {
  if (fd < 0) {
    ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mAdd> Invalid Negative fd(%d)", fd);
    return nullptr;
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorDevPoll::mAdd> fd(%d) rw(0x%p,0x%p) begin", fd, static_cast<void*>(rd),
       static_cast<void*>(wr));
  SkSensorRW* rw = mRecord(fd);
  if (rw) {
    // The descriptor keeps the sensor it already has: the mask follows the
    // record, not only the sensors given now.
    SkSensorRW before = *rw;
    if (rd) rw->mSensorRd = rd;
    if (wr) rw->mSensorWr = wr;
    int mask = maskOf(rw);
    if (!mModifyEvents(fd, mask)) {
      *rw = before;
      ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mAdd> mModifyEvents(%d,0x%x) Fail", fd, static_cast<unsigned>(mask));
      return nullptr;
    }
  } else {
    rw = mRWArray->mPreISet(static_cast<uint32_t>(fd), nullptr, 0);
    if (!rw) {
      ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mAdd> rw=mRWArray->mPreISet(%d) Fail. err(%s)", fd, genErrBuff);
      return nullptr;
    }
    ULOG(LOG_DEB3, LIBSK, "<SkSensorDevPoll::mAdd> mRWArray->mPreISet(%d) OK. (%d)/(%d)", fd, mRWArray->mGetHoldNum(),
         static_cast<int>(mRWArray->mGetMaxEleNum()));
    rw->mSensorRd = rd;
    rw->mSensorWr = wr;
    int mask = maskOf(rw);
    if (!mSetEvents(fd, mask)) {
      ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mAdd> mSetEvents(%d,0x%x) Fail", fd, static_cast<unsigned>(mask));
      // No record is left naming a sensor the registry takes back.
      rw->mSensorRd = nullptr;
      rw->mSensorWr = nullptr;
      mRWArray->mReset(static_cast<uint32_t>(fd));
      return nullptr;
    }
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorDevPoll::mAdd> fd(%d) rw(0x%p,0x%p) end", fd, static_cast<void*>(rw->mSensorRd),
       static_cast<void*>(rw->mSensorWr));
  return rw;
}

// Takes the given sensors out of the record. While another sensor remains, only the kernel mask
// shrinks; when none remains, the descriptor leaves the epoll set and the record is released.
int SkSensorDevPoll::mDel(int fd, SkSensorRdFd* rd, SkSensorWrFd* wr) {
  if (fd < 0) {
    ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mDel> Invalid Negative fd(%d)", fd);
    return 0;
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorDevPoll::mDel> fd(%d) rw(0x%p,0x%p) begin", fd, static_cast<void*>(rd),
       static_cast<void*>(wr));
  SkSensorRW* rw = mRecord(fd);
  if (!rw) {
    genErrSet("mArray[%d] is not used", fd);
    ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mDel> mRWArray->mFind(%d) Fail. err(%s)", fd, genErrBuff);
    return 0;
  }
  // A side is cleared only if it holds the very sensor given, so a caller cannot remove one that
  // has since taken its place. A null argument matches only an empty side.
  if (rw->mSensorRd == rd) rw->mSensorRd = nullptr;
  if (rw->mSensorWr == wr) rw->mSensorWr = nullptr;
  if (rw->mSensorRd || rw->mSensorWr) {
    int mask = maskOf(rw);
    if (!mModifyEvents(fd, mask)) {
      ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mDel> mModifyEvents(%d,0x%x) Fail", fd, static_cast<unsigned>(mask));
      return 0;
    }
  } else {
    // Interest goes first and the record second: the other order could leave the kernel reporting
    // a descriptor that has no record.
    if (!mResetEvents(fd)) {
      ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mDel> mResetEvents(%d) Fail", fd);
      return 0;
    }
    if (!mRWArray->mReset(static_cast<uint32_t>(fd))) {
      ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mDel> mRWArray->mReset(%d) Fail err(%s)", fd, genErrBuff);
      return 0;
    }
    ULOG(LOG_DEB3, LIBSK, "<SkSensorDevPoll::mDel> mRWArray->mReset(%d) OK. (%d)/(%d)", fd, mRWArray->mGetHoldNum(),
         static_cast<int>(mRWArray->mGetMaxEleNum()));
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorDevPoll::mDel> fd(%d) rw(0x%p,0x%p) end", fd, static_cast<void*>(rd),
       static_cast<void*>(wr));
  return 1;
}

// Unlike mDel, drops both sides whatever sensors they hold, so the descriptor number alone is
// enough.
int SkSensorDevPoll::mForcedDel(int fd) {
  if (fd < 0) {
    ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mForcedDel> Invalid Negative fd(%d)", fd);
    return 0;
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorDevPoll::mForcedDel> fd(%d) begin", fd);
  SkSensorRW* rw = mRecord(fd);
  if (!rw) {
    genErrSet("mArray[%d] is not used", fd);
    ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mForcedDel> mRWArray->mFind(%d) Fail. err(%s)", fd, genErrBuff);
    return 0;
  }
  rw->mSensorRd = nullptr;
  rw->mSensorWr = nullptr;
  if (!mResetEvents(fd)) {
    ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mForcedDel> mResetEvents(%d) Fail", fd);
    return 0;
  }
  if (!mRWArray->mReset(static_cast<uint32_t>(fd))) {
    ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mForcedDel> mRWArray->mReset(%d) Fail err(%s)", fd, genErrBuff);
    return 0;
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorDevPoll::mForcedDel> mRWArray->mReset%d) OK. (%d)/(%d)", fd, mRWArray->mGetHoldNum(),
       static_cast<int>(mRWArray->mGetMaxEleNum()));
  ULOG(LOG_DEB3, LIBSK, "<SkSensorDevPoll::mForcedDel> fd(%d) end", fd);
  return 1;
}

// Puts sensors back on a record that still exists; without one it fails, and the caller has to use
// mAdd, as mEnableRd and mEnableWr do.
SkSensorRW* SkSensorDevPoll::mEnableSensor(int fd, SkSensorRdFd* rd, SkSensorWrFd* wr) {
  if (fd < 0) {
    ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mEnableSensor> Invalid Negative fd(%d)", fd);
    return nullptr;
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorDevPoll::mEnableSensor> fd(%d) rw(0x%p,0x%p) begin", fd, static_cast<void*>(rd),
       static_cast<void*>(wr));
  SkSensorRW* rw = mRecord(fd);
  if (!rw) {
    genErrSet("mArray[%d] is not used", fd);
    ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mEnableSensor> mRWArray->mFind(%d) Fail. err(%s)", fd, genErrBuff);
    return nullptr;
  }
  SkSensorRW before = *rw;
  if (rd) rw->mSensorRd = rd;
  if (wr) rw->mSensorWr = wr;
  // Level-triggered like every other change: with edge-triggered interest a
  // descriptor left ready at the end of a pass (callback limit) would never
  // be reported again.
  int mask = maskOf(rw);
  if (!mModifyEvents(fd, mask)) {
    *rw = before;
    ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mEnableSensor> mModifyEvents(%d,0x%x) Fail", fd, static_cast<unsigned>(mask));
    return nullptr;
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorDevPoll::mEnableSensor> fd(%d) rw(0x%p,0x%p) end", fd, static_cast<void*>(rd),
       static_cast<void*>(wr));
  return rw;
}

// Differs from mDel in keeping the record even when both sides become empty: mask 0 takes the
// descriptor out of the kernel's list, while the slot stays ready for mEnableSensor.
int SkSensorDevPoll::mDisableSensor(int fd, SkSensorRdFd* rd, SkSensorWrFd* wr) {
  if (fd < 0) {
    ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mDisableSensor> Invalid Negative fd(%d)", fd);
    return 0;
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorDevPoll::mDisableSensor> fd(%d) rw(0x%p,0x%p) begin", fd, static_cast<void*>(rd),
       static_cast<void*>(wr));
  SkSensorRW* rw = mRecord(fd);
  if (!rw) {
    genErrSet("mArray[%d] is not used", fd);
    ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mDisableSensor> mRWArray->mFind(%d)Fail. err(%s)", fd, genErrBuff);
    return 0;
  }
  if (rw->mSensorRd == rd) rw->mSensorRd = nullptr;
  if (rw->mSensorWr == wr) rw->mSensorWr = nullptr;
  int mask = maskOf(rw);
  if (!mModifyEvents(fd, mask)) {
    ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mDisableSensor> mModifyEvents(%d,0x%x) Fail", fd,
         static_cast<unsigned>(mask));
    return 0;
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorDevPoll::mDisableSensor> fd(%d) rw(0x%p,0x%p) end", fd, static_cast<void*>(rd),
       static_cast<void*>(wr));
  return 1;
}

int SkSensorDevPoll::mWaitForEvents(struct timeval* tv) {
  int ms = -1;
  if (tv) {
    // Milliseconds are cut, not rounded: 1 s 250900 us becomes 1000 + 250 = 1250.
    ms = static_cast<int>(tv->tv_sec * 1000 + (tv->tv_usec > 0 ? tv->tv_usec / 1000 : 0));
    ULOG(LOG_INFO, LIBSK, "<mWaitForEvents> tv_sec(%u) msec(%u)", static_cast<unsigned>(tv->tv_sec),
         static_cast<unsigned>(ms));
  }
  // At least one result: epoll_wait refuses a capacity of 0, and an empty
  // set must still wait for its timers. Never more than the buffer holds.
  int cap = mRWArray ? mRWArray->mGetHoldNum() : 0;
  if (cap < 1) cap = 1;
  // With 3 records and room for 1024 the capacity is 3. If the buffer could not grow with the
  // array, the smaller mPollCap wins; as interest is level-triggered, descriptors left out are
  // reported by a later wait while they stay ready.
  if (cap > mPollCap) cap = mPollCap;
  return epoll_wait(mFd, mPollFds, cap, ms);
}

int SkSensorDevPoll::mDispatchSensors(int n) {
  if (n < 0) {
    ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mDispatchSensors> Invalid Negative rcvNum(%d)", n);
    return 0;
  }
  // With n 0, after a timeout, the timers are still run; a negative count has returned before
  // them.
  SkWorld::sDispatchTimers();
  if (n > mPollCap) {
    ULOG(LOG_MIN, APP, "<SkSensorDevPoll::mDispatchSensors> too big rcvNum (%d)/(%d)", n, mPollCap);
    n = mPollCap;
  }
  // Every result is served: the results are copied first, since a callback
  // that adds a descriptor may grow (move) the result buffer.
  static std::vector<SkReady> ready;
  ready.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) ready[static_cast<size_t>(i)] = SkReady{mPollFds[i].data.fd, mPollFds[i].events};
  return static_cast<int>(skDispatchReady("<SkSensorDevPoll::mDispatchSensors>", mRWArray, ready.data(), n, forcedDel));
}

void skSensorDevPollRWArrayGrowNotifyFn(SkSensorRWArray* array, uint32_t sizeBefore) {
  if (!array) {
    ULOG(LOG_MIN, APP, "<skSensorDevPollRWArrayGrowNotifyFn> Invalid NULL Input");
    return;
  }
  // The array has already grown when this runs, so mGetMaxEleNum gives the new size; sizeBefore
  // serves only the log line.
  uint32_t size = array->mGetMaxEleNum();
  ULOG(LOG_CRIT, APP, "SkSensorDevPoll::mRWArray Grow (%d) --> (%d). hold(%d)", static_cast<int>(sizeBefore),
       static_cast<int>(size), array->mGetHoldNum());
  auto* set = static_cast<SkSensorDevPoll*>(array->mGetUser());  // the world's set: the world has one
  if (!set) return;
  size_t bytes = static_cast<size_t>(size) * sizeof(struct epoll_event);
  // The result goes into a local first: on failure the old buffer remains valid, and mPollFds and
  // mPollCap stay as they were, so waits go on with the old capacity. On success the results
  // already in the buffer are kept.
  auto* pfds = static_cast<struct epoll_event*>(std::realloc(set->mPollFds, bytes));
  if (!pfds) {
    int e = errno;
    ULOG(LOG_MAJ, APP,
         "<skSensorDevPollRWArrayGrowNotifyFn> pfds = (struct pollfd *) realloc(mPollFds,%d) Fail. err(%d,%s)",
         static_cast<int>(bytes), e, strerror(e));
    return;
  }
  set->mPollFds = pfds;
  set->mPollCap = static_cast<int>(size);
}

// ---- the world in epoll mode ----

namespace {

// Seconds decide first and microseconds only on a tie, which is right only for values with
// microseconds in 0..999999.
bool tvLess(const struct timeval& a, const struct timeval& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

// Connects the world's sensor calls to the one SkSensorDevPoll held in SkWorld::sSensorDevPoll.
// That pointer is set by mOpen and null after mClose, and the sensor and wait methods use it
// unchecked, so they need a successful mOpen first.
class SkWaitEpoll : public SkWaitMode {
 public:
  const char* mName() const override { return "epoll"; }

  // Returns 1 when the set is ready, 0 when it was built but is not valid, and -1 when the object
  // could not be allocated. The world pointer is set only in the first case.
  int mOpen(int maxFd) override {
    SkSensorDevPoll* set = new (std::nothrow) SkSensorDevPoll(maxFd);
    if (!set) {
      ULOG(LOG_CRIT, APP, "sSensorDevPoll = new SkSensorDevPoll(%d) Fail", maxFd);
      return -1;
    }
    if (!set->mIsValid) {
      ULOG(LOG_CRIT, APP, "sSensorDevPoll->mIsValid is uFalse. maxFd(%d)", maxFd);
      delete set;
      return 0;
    }
    SkWorld::sSensorDevPoll = set;
    return 1;
  }

  void mClose() override {
    delete SkWorld::sSensorDevPoll;
    SkWorld::sSensorDevPoll = nullptr;
  }

  int mFdOk(int fd) const override { return skFdBelowLimit(fd); }

  int mAddRd(SkSensorRdFd* s) override {
    SkSensorRW* rw = SkWorld::sSensorDevPoll->mAdd(s->mFd, s, nullptr);
    if (!rw) {
      ULOG(LOG_MIN, APP, "<SkWorld::sRegisterRd> rw = sSensorDevPoll->mAdd(%d) Fail", s->mFd);
      return 0;
    }
    // Within this class mSensorRW tells whether the sensor is in a record: non-null makes
    // mEnableRd return early, null makes mDisableRd do so.
    s->mSensorRW = rw;
    return 1;
  }

  int mAddWr(SkSensorWrFd* s) override {
    SkSensorRW* rw = SkWorld::sSensorDevPoll->mAdd(s->mFd, nullptr, s);
    if (!rw) {
      ULOG(LOG_MIN, APP, "<SkWorld::sRegisterWr> rw = sSensorDevPoll->mAdd(%d) Fail", s->mFd);
      return 0;
    }
    s->mSensorRW = rw;
    return 1;
  }

  // Also when the sensor was disabled: a record left without sensors goes.
  void mDelRd(SkSensorRdFd* s, int /*released*/) override {
    SkSensorDevPoll* ds = SkWorld::sSensorDevPoll;
    // The record is checked first because it may already have gone, and mDel would log that as an
    // error. mSensorRW is cleared whatever mDel returns.
    if (ds->mRecord(s->mFd) && !ds->mDel(s->mFd, s, nullptr))
      ULOG(LOG_MIN, APP, "<SkWorld::sUnregisterRd> sSensorDevPoll->mDel(%d) Fail", s->mFd);
    s->mSensorRW = nullptr;
  }

  void mDelWr(SkSensorWrFd* s, int /*released*/) override {
    SkSensorDevPoll* ds = SkWorld::sSensorDevPoll;
    if (ds->mRecord(s->mFd) && !ds->mDel(s->mFd, nullptr, s))
      ULOG(LOG_MIN, APP, "<SkWorld::sUnregisterWr> sSensorDevPoll->mDel(%d) Fail", s->mFd);
    s->mSensorRW = nullptr;
  }

  // A descriptor whose record went with another sensor is entered again.
  void mEnableRd(SkSensorRdFd* s) override {
    s->mEnabled = 1;
    if (s->mSensorRW) return;
    SkSensorDevPoll* ds = SkWorld::sSensorDevPoll;
    // A record is present when this sensor was only disabled, or when the other direction uses the
    // same descriptor; then it is enough to join it. Otherwise mAdd makes a new one. If either
    // fails, mSensorRW stays null and a later enable tries again.
    s->mSensorRW = ds->mRecord(s->mFd) ? ds->mEnableSensor(s->mFd, s, nullptr) : ds->mAdd(s->mFd, s, nullptr);
    if (!s->mSensorRW)
      ULOG(LOG_MIN, APP, "<SkSensorRdFd::mEnable> mSensorRW = SkWorld::sSensorDevPoll->mEnableSensor(%d) Fail", s->mFd);
  }

  void mEnableWr(SkSensorWrFd* s) override {
    s->mEnabled = 1;
    if (s->mSensorRW) return;
    SkSensorDevPoll* ds = SkWorld::sSensorDevPoll;
    s->mSensorRW = ds->mRecord(s->mFd) ? ds->mEnableSensor(s->mFd, nullptr, s) : ds->mAdd(s->mFd, nullptr, s);
    if (!s->mSensorRW)
      ULOG(LOG_MIN, APP, "<SkSensorWrFd::mEnable> mSensorRW = SkWorld::sSensorDevPoll->mEnableSensor(%d) Fail", s->mFd);
  }

  void mDisableRd(SkSensorRdFd* s) override {
    s->mEnabled = 0;
    if (!s->mSensorRW) return;
    if (SkWorld::sSensorDevPoll->mDisableSensor(s->mFd, s, nullptr))
      s->mSensorRW = nullptr;
    else
      ULOG(LOG_MIN, APP, "<SkSensorRdFd::mDisable> SkWorld::sSensorDevPoll->mDisableSensor(%d) Fail", s->mFd);
  }

  void mDisableWr(SkSensorWrFd* s) override {
    s->mEnabled = 0;
    if (!s->mSensorRW) return;
    if (SkWorld::sSensorDevPoll->mDisableSensor(s->mFd, nullptr, s))
      s->mSensorRW = nullptr;
    else
      ULOG(LOG_MIN, APP, "<SkSensorWrFd::mDisable> SkWorld::sSensorDevPoll->mDisableSensor(%d) Fail", s->mFd);
  }

  // The interest lives in the kernel: no descriptor sets.
  void mPrepare(SkFdSet*, SkFdSet*, SkFdSet*, int) override {}

  // With a timer enabled the pass waits for the shorter of the timers'
  // distance and the epoll wait; without one, until a descriptor is ready.
  int mWait(int, SkFdSet*, SkFdSet*, SkFdSet*, struct timeval* tv) override {
    if (!tv) return SkWorld::sSensorDevPoll->mWaitForEvents(nullptr);
    // With sEpollWait at 10000 us and the next timer 2 s away the wait is 10 ms; with the timer
    // 4000 us away it is 4 ms. The choice is copied into t, so tv is not changed.
    struct timeval t = tvLess(SkWorld::sEpollWait, *tv) ? SkWorld::sEpollWait : *tv;
    return SkWorld::sSensorDevPoll->mWaitForEvents(&t);
  }

  void mDispatch(SkFdSet*, SkFdSet*, SkFdSet*, struct timeval*, int n) override {
    SkWorld::sSensorDevPoll->mDispatchSensors(n);
  }

  void mWaitError(SkFdSet*, SkFdSet*, SkFdSet*) override { SkWorld::pollError(SkWorld::sSensorDevPoll); }
};

SkWaitEpoll gEpoll;

}  // namespace

SkWaitMode* skWaitEpoll() { return &gEpoll; }

// Takes both parts as given, without normalising; tvLess expects microseconds below 1000000, so
// half a second is 0 and 500000.
void SkWorld::sSetEpollWait(int seconds, int microseconds) {
  sEpollWait.tv_sec = seconds;
  sEpollWait.tv_usec = microseconds;
}

// The descriptors are those of the record array (the result buffer holds
// only what an earlier wait returned).
void SkWorld::pollError(SkSensorDevPoll* set) {
  if (!set || !set->mRWArray) return;
  // The numbers are gathered before anything is removed, since the removals below release records
  // in the array being scanned.
  std::vector<int> fds;
  for (uint32_t i = 0; i < set->mRWArray->mGetScanEnd(); i++)
    if (set->mRWArray->mIsUsed(i)) fds.push_back(static_cast<int>(i));
  for (int fd : fds) {
    SkSensorRW* rw = set->mRecord(fd);
    if (!rw) continue;
    int ok;
    if (!rw->mSensorRd && !rw->mSensorWr) {
      // Both sides are empty, as after disabling, so the null arguments match and mDel releases
      // the record. A sensor that was only disabled gets a new one from mAdd when enabled again.
      ok = set->mDel(fd, nullptr, nullptr);
    } else if ((rw->mSensorRd && !rw->mSensorRd->mCallback) || (rw->mSensorWr && !rw->mSensorWr->mCallback)) {
      // One sensor without a callback costs the descriptor both its sensors. The pointers are
      // copied first because unregistering may clear or release the record.
      SkSensorRdFd* rd = rw->mSensorRd;
      SkSensorWrFd* wr = rw->mSensorWr;
      if (rd) sUnregisterRd(rd);
      if (wr) sUnregisterWr(wr);
      // If a record is still there after unregistering, it is removed directly; mDel merely
      // compares rd and wr and does not follow them.
      ok = set->mRecord(fd) ? set->mDel(fd, rd, wr) : 1;
    } else {
      continue;
    }
    if (ok)
      ULOG(LOG_MIN, APP, "<SkWorld::pollError> SkWorld::sSensorDevPoll->mDel(%d) OK", fd);
    else
      ULOG(LOG_MIN, APP, "<SkWorld::pollError> SkWorld::sSensorDevPoll->mDel(%d) Fail", fd);
  }
}
