// The poll mode of the world: the poll set (one pollfd entry per descriptor,
// in the order of addition), the poll loop and its dispatch.
#include <errno.h>
#include <poll.h>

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

// Keeps two parallel stores in step: a record per descriptor naming its read and write sensor, and
// a packed array of pollfd entries whose events are derived from that record. Registering,
// enabling and disabling a sensor change the record first and then the entry. Each pass copies the
// entries into a separate buffer, waits on the copy, and turns the hits into a ready list for
// skDispatchReady, so callbacks may change the set while results are being worked off. Filling the
// buffer stores its window in the set, and the dispatch reads that window back, so a dispatch must
// follow a fill of the same buffer. The set lives in SkWorld::sSensorPoll and must be opened
// before sensors are added.
short eventsOf(const SkSensorRW* rw) {
  short ev = 0;
  if (rw->mSensorRd) ev |= POLLIN;
  if (rw->mSensorWr) ev |= POLLOUT;
  return ev;
}

// Tells the optional hook what a descriptor now waits for. The pollfd is a local, so its address
// is good only during the call. Events 0 with a null record means the descriptor has left the set.
void notify(int fd, short events, SkSensorRW* rw) {
  if (!SkWorld::sPollNotify) return;
  struct pollfd p;
  p.fd = fd;
  p.events = events;
  p.revents = 0;
  SkWorld::sPollNotify(&p, rw);
}

// Gives skDispatchReady a plain function to call for the set's member; it answers 0 when no set is
// open.
int forcedDel(int fd) { return SkWorld::sSensorPoll ? SkWorld::sSensorPoll->mForcedDel(fd) : 0; }

}  // namespace

// ---- the poll set ----

SkSensorPoll::SkSensorPoll(int maxFd)
    : mWinStart(0), mWinCount(0), mPollFds(nullptr), mPollIdx(0), mRWArray(nullptr), mIsValid(0), mPollCap(0) {
  // Records are indexed by descriptor, so the highest one needs one slot more: maxFd 1023 gives
  // 1024 slots, and a negative maxFd gives 1.
  int size = maxFd >= 0 ? maxFd + 1 : 1;
  // The set passes itself as the array's user pointer, which is how the grow callback finds the
  // pollfd array it must enlarge.
  mRWArray = new (std::nothrow) SkSensorRWArray(static_cast<uint32_t>(size), static_cast<uint32_t>(size), nullptr, this,
                                                skSensorPollRWArrayGrowNotifyFn, 1);
  if (!mRWArray || !mRWArray->mIsValid()) {
    ULOG(LOG_MIN, APP, "<SkSensorPoll::SkSensorPoll> mRWArray = new SkSensorRWArray(%d,%d) Fail", size, size);
    delete mRWArray;
    mRWArray = nullptr;
    // mIsValid is still 0 on this early return, and mOpen deletes a set in that state.
    return;
  }
  size_t bytes = static_cast<size_t>(size) * sizeof(struct pollfd);
  mPollFds = static_cast<struct pollfd*>(std::calloc(static_cast<size_t>(size), sizeof(struct pollfd)));
  if (!mPollFds) {
    ULOG(LOG_MIN, APP, "<SkSensorPoll::SkSensorPoll> mPollFds = malloc(%d) Fail", static_cast<int>(bytes));
    return;
  }
  // The capacity is stored only after the allocation succeeded, so mPollCap never promises entries
  // that do not exist.
  mPollCap = size;
  mIsValid = 1;
}

SkSensorPoll::~SkSensorPoll() {
  std::free(mPollFds);
  mPollFds = nullptr;
  delete mRWArray;
  mRWArray = nullptr;
}

SkSensorRW* SkSensorPoll::mRecord(int fd) const { return skRecordOf(mRWArray, fd); }

// Linear search over the live entries, so the cost grows with the number of descriptors. Slots
// from mPollIdx on are leftovers and must not be matched. The index holds only until the next
// removal, which shifts later entries down.
int SkSensorPoll::mFindEntry(int fd) const {
  for (int i = 0; i < mPollIdx; i++)
    if (mPollFds[i].fd == fd) return i;
  return -1;
}

// Enters a descriptor or merges a sensor into the record it already has; a null rd or wr leaves
// that side of an existing record alone. Adding a write sensor to a descriptor being read gives
// POLLIN | POLLOUT in the one entry. Returns null when refused.
SkSensorRW* SkSensorPoll::mAdd(int fd, SkSensorRdFd* rd, SkSensorWrFd* wr) {
  if (fd < 0) {
    ULOG(LOG_MIN, APP, "<SkSensorPoll::mAdd> Invalid Negative fd(%d)", fd);
    return nullptr;
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorPoll::mAdd> fd(%d) rw(0x%p,0x%p) begin", fd, static_cast<void*>(rd),
       static_cast<void*>(wr));
  SkSensorRW* rw = mRecord(fd);
  if (rw) {
    // The descriptor keeps the sensor it already has: the events follow the
    // record, not only the sensors given now.
    if (rd) rw->mSensorRd = rd;
    if (wr) rw->mSensorWr = wr;
    int i = mFindEntry(fd);
    if (i >= 0) {
      mPollFds[i].events = eventsOf(rw);
      ULOG(LOG_DEB3, LIBSK, "<SkSensorPoll::mAdd>Find fd(%d) mPollIdx(%d)", fd, mPollIdx);
    }
  } else {
    // Growth of the record array runs skSensorPollRWArrayGrowNotifyFn, which may move mPollFds and
    // raise mPollCap. The room check therefore comes after this call.
    rw = mRWArray->mPreISet(static_cast<uint32_t>(fd), nullptr, 0);
    if (!rw) {
      ULOG(LOG_MIN, APP, "<SkSensorPoll::mAdd> rw=mRWArray->mPreISet(%d) Fail. err(%s)", fd, genErrBuff);
      return nullptr;
    }
    ULOG(LOG_DEB3, LIBSK, "<SkSensorPoll::mAdd> mRWArray->mPreISet(%d) OK. (%d)/(%d) mPollIdx(%d)", fd,
         mRWArray->mGetHoldNum(), static_cast<int>(mRWArray->mGetMaxEleNum()), mPollIdx);
    if (mPollIdx >= mPollCap) {  // the entry array could not follow the records
      ULOG(LOG_MIN, APP, "<SkSensorPoll::mAdd> fd(%d) no room mPollIdx(%d)/(%d)", fd, mPollIdx, mPollCap);
      // Takes the new record back out, so that a refused descriptor does not keep a record without
      // an entry.
      mRWArray->mReset(static_cast<uint32_t>(fd));
      return nullptr;
    }
    rw->mSensorRd = rd;
    rw->mSensorWr = wr;
    // revents is not set here because fillWindow clears it in the copy that poll() sees.
    mPollFds[mPollIdx].fd = fd;
    mPollFds[mPollIdx].events = eventsOf(rw);
    mPollIdx++;
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorPoll::mAdd> fd(%d) rw(0x%p,0x%p) end", fd, static_cast<void*>(rw->mSensorRd),
       static_cast<void*>(rw->mSensorWr));
  return rw;
}

// Takes the given sensors off a descriptor. While another sensor remains, the entry stays with
// reduced events; otherwise record and entry both go. out receives the events left, and is not
// written on failure. The hook is not told here: mDelRd and mDelWr do that.
int SkSensorPoll::mDel(int fd, SkSensorRdFd* rd, SkSensorWrFd* wr, short* out) {
  if (fd < 0) {
    ULOG(LOG_MIN, APP, "<SkSensorPoll::mDel> Invalid Negative fd(%d)", fd);
    return 0;
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorPoll::mDel> fd(%d) rw(0x%p,0x%p) begin", fd, static_cast<void*>(rd),
       static_cast<void*>(wr));
  SkSensorRW* rw = mRecord(fd);
  if (!rw) {
    genErrSet("mArray[%d] is not used", fd);
    ULOG(LOG_MIN, APP, "<SkSensorPoll::mDel> mRWArray->mFind(%d) Fail. err(%s)", fd, genErrBuff);
    return 0;
  }
  // A side is cleared only when it holds exactly this sensor, so a sensor that has since been
  // replaced cannot remove its successor. A null argument leaves a sensor on that side in place.
  if (rw->mSensorRd == rd) rw->mSensorRd = nullptr;
  if (rw->mSensorWr == wr) rw->mSensorWr = nullptr;
  if (rw->mSensorRd || rw->mSensorWr) {
    short ev = eventsOf(rw);
    int i = mFindEntry(fd);
    if (i < 0) {
      ULOG(LOG_MIN, APP, "<SkSensorPoll::mDel> Modify isModify(%d,0x%x) Fail", fd, static_cast<unsigned>(ev));
      return 0;
    }
    mPollFds[i].events = ev;
    if (out) *out = ev;
  } else {
    int i = mFindEntry(fd);
    if (i < 0) {
      ULOG(LOG_MIN, APP, "<SkSensorPoll::mDel> Reset(%d) isModify(%d) Fail", mPollIdx, fd);
      return 0;
    }
    // The record is reset before the entries shift, so a failed reset leaves the entry array as it
    // was.
    if (!mRWArray->mReset(static_cast<uint32_t>(fd))) {
      ULOG(LOG_MIN, APP, "<SkSensorPoll::mDel> mRWArray->mReset(%d) Fail err(%s)", fd, genErrBuff);
      return 0;
    }
    // Closes the gap and keeps the order of addition. With 4 entries and i = 1, the 4 - 1 - 1 = 2
    // entries behind it move down; for the last entry nothing moves.
    std::memmove(&mPollFds[i], &mPollFds[i + 1], static_cast<size_t>(mPollIdx - i - 1) * sizeof(struct pollfd));
    mPollIdx--;
    if (out) *out = 0;
    ULOG(LOG_DEB3, LIBSK, "<SkSensorPoll::mDel> mRWArray->mReset(%d) OK. (%d)/(%d)", fd, mRWArray->mGetHoldNum(),
         static_cast<int>(mRWArray->mGetMaxEleNum()));
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorPoll::mDel> fd(%d) rw(0x%p,0x%p) end", fd, static_cast<void*>(rd),
       static_cast<void*>(wr));
  return 1;
}

// Removes a descriptor whichever sensors it has, for the dispatch that finds it invalid or without
// a callback. Unlike mDel it tells the hook itself, since no registry call surrounds it.
int SkSensorPoll::mForcedDel(int fd) {
  if (fd < 0) {
    ULOG(LOG_MIN, APP, "<SkSensorPoll::mForcedDel> Invalid Negative fd(%d)", fd);
    return 0;
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorPoll::mForcedDel> fd(%d) begin", fd);
  SkSensorRW* rw = mRecord(fd);
  if (!rw) {
    genErrSet("mArray[%d] is not used", fd);
    ULOG(LOG_MIN, APP, "<SkSensorPoll::mForcedDel> mRWArray->mFind(%d) Fail. err(%s)", fd, genErrBuff);
    return 0;
  }
  rw->mSensorRd = nullptr;
  rw->mSensorWr = nullptr;
  int i = mFindEntry(fd);
  if (i < 0) {
    ULOG(LOG_MIN, APP, "<SkSensorPoll::mForcedDel>Reset(%d)isModify(%d) Fail", mPollIdx, fd);
    return 0;
  }
  if (!mRWArray->mReset(static_cast<uint32_t>(fd))) {
    ULOG(LOG_MIN, APP, "<SkSensorPoll::mForcedDel> mRWArray->mReset(%d) Fail err(%s)", fd, genErrBuff);
    return 0;
  }
  std::memmove(&mPollFds[i], &mPollFds[i + 1], static_cast<size_t>(mPollIdx - i - 1) * sizeof(struct pollfd));
  mPollIdx--;
  notify(fd, 0, nullptr);
  ULOG(LOG_DEB3, LIBSK, "<SkSensorPoll::mForcedDel> mRWArray->mReset%d) OK. (%d)/(%d)", fd, mRWArray->mGetHoldNum(),
       static_cast<int>(mRWArray->mGetMaxEleNum()));
  ULOG(LOG_DEB3, LIBSK, "<SkSensorPoll::mForcedDel> fd(%d) end", fd);
  return 1;
}

// Puts a sensor back into an existing record and recomputes the events. It does not create a
// record; mEnableRd and mEnableWr go to mAdd when there is none.
SkSensorRW* SkSensorPoll::mEnableSensor(int fd, SkSensorRdFd* rd, SkSensorWrFd* wr) {
  if (fd < 0) {
    ULOG(LOG_MIN, APP, "<SkSensorPoll::mEnableSensor> Invalid Negative fd(%d)", fd);
    return nullptr;
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorPoll::mEnableSensor> fd(%d) rw(0x%p,0x%p) begin", fd, static_cast<void*>(rd),
       static_cast<void*>(wr));
  SkSensorRW* rw = mRecord(fd);
  if (!rw) {
    genErrSet("mArray[%d] is not used", fd);
    ULOG(LOG_MIN, APP, "<SkSensorPoll::mEnableSensor> mRWArray->mFind(%d) Fail. err(%s)", fd, genErrBuff);
    return nullptr;
  }
  if (rd) rw->mSensorRd = rd;
  if (wr) rw->mSensorWr = wr;
  short ev = eventsOf(rw);
  int i = mFindEntry(fd);
  if (i < 0) {
    ULOG(LOG_MIN, APP, "<SkSensorPoll::mEnableSensor> Modify (%d) Fail", fd);
    return nullptr;
  }
  mPollFds[i].events = ev;
  notify(fd, ev, rw);
  ULOG(LOG_DEB3, LIBSK, "<SkSensorPoll::mEnableSensor> fd(%d) rw(0x%p,0x%p) end", fd, static_cast<void*>(rd),
       static_cast<void*>(wr));
  return rw;
}

// Takes a sensor out of the wait but, unlike mDel, keeps the record and its entry even when no
// sensor is left. Such an entry has events 0, and fillWindow hides it from poll() until a sensor
// is enabled again.
int SkSensorPoll::mDisableSensor(int fd, SkSensorRdFd* rd, SkSensorWrFd* wr) {
  if (fd < 0) {
    ULOG(LOG_MIN, APP, "<SkSensorPoll::mDisableSensor> Invalid Negative fd(%d)", fd);
    return 0;
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorPoll::mDisableSensor> fd(%d) rw(0x%p,0x%p) begin", fd, static_cast<void*>(rd),
       static_cast<void*>(wr));
  SkSensorRW* rw = mRecord(fd);
  if (!rw) {
    genErrSet("mArray[%d] is not used", fd);
    ULOG(LOG_MIN, APP, "<SkSensorPoll::mDisableSensor> mRWArray->mFind(%d)Fail. err(%s)", fd, genErrBuff);
    return 0;
  }
  if (rw->mSensorRd == rd) rw->mSensorRd = nullptr;
  if (rw->mSensorWr == wr) rw->mSensorWr = nullptr;
  short ev = eventsOf(rw);
  int i = mFindEntry(fd);
  if (i >= 0) mPollFds[i].events = ev;
  notify(fd, ev, rw);
  if (i < 0) {
    ULOG(LOG_MIN, APP, "<SkSensorPoll::mDisableSensor> Modify (%d,0x%x) Fail", fd, static_cast<unsigned>(ev));
    return 0;
  }
  ULOG(LOG_DEB3, LIBSK, "<SkSensorPoll::mDisableSensor> fd(%d) rw(0x%p,0x%p) end", fd, static_cast<void*>(rd),
       static_cast<void*>(wr));
  return 1;
}

// Keeps the pollfd array as large as the record array, called by the latter after it grew.
void skSensorPollRWArrayGrowNotifyFn(SkSensorRWArray* array, uint32_t sizeBefore) {
  if (!array) {
    ULOG(LOG_MIN, APP, "<skSensorPollRWArrayGrowNotifyFn> Invalid NULL Input");
    return;
  }
  uint32_t size = array->mGetMaxEleNum();
  ULOG(LOG_CRIT, APP, "SkSensorPoll::mRWArray Grow (%d) --> (%d). hold(%d)", static_cast<int>(sizeBefore),
       static_cast<int>(size), array->mGetHoldNum());
  // The set that owns the array (the world's set: the world has one).
  auto* set = static_cast<SkSensorPoll*>(array->mGetUser());
  if (!set) return;
  size_t bytes = static_cast<size_t>(size) * sizeof(struct pollfd);
  // The entries may move, so no pointer into mPollFds may be held across an mAdd. The added tail
  // is uninitialised, which is harmless because reads stop at mPollIdx.
  auto* pfds = static_cast<struct pollfd*>(std::realloc(set->mPollFds, bytes));
  if (!pfds) {
    // errno is copied first because the log call may change it.
    int e = errno;
    ULOG(LOG_MAJ, APP,
         "<skSensorPollRWArrayGrowNotifyFn> pfds = (struct pollfd *) realloc(mPollFds,%d) Fail. err(%d,%s)",
         static_cast<int>(bytes), e, strerror(e));
    // A failed realloc leaves the old block intact. mPollFds and mPollCap keep their old values,
    // and mAdd refuses descriptors once that capacity is used up.
    return;
  }
  set->mPollFds = pfds;
  set->mPollCap = static_cast<int>(size);
}

// ---- the world in poll mode ----

namespace {

// The window of the poll set in buffer from index start, at most room
// entries. An entry without events goes in as an ignored descriptor (-1):
// poll() would report its hang-up or invalidity at every wait.
int fillWindow(SkSensorPoll* ps, struct pollfd* buffer, int start, int room) {
  // Entries that do not fit in room are left out of this pass.
  int n = ps->mPollIdx;
  if (n > room) n = room;
  if (n < 0) n = 0;
  // sDispatchPoll scans exactly these positions later, even if callbacks have changed mPollIdx by
  // then.
  ps->mWinStart = start;
  ps->mWinCount = n;
  for (int i = 0; i < n; i++) {
    const struct pollfd& e = ps->mPollFds[i];
    buffer[start + i].fd = e.events ? e.fd : -1;
    buffer[start + i].events = e.events;
    buffer[start + i].revents = 0;
  }
  // The result counts the caller's own entries before start too: start 3 with 5 entries fills 3 to
  // 7 and returns 8.
  return start + n;
}

// Connects the registry and the shared loop to the set in SkWorld::sSensorPoll. A sensor's
// mSensorRW also serves as its mark of being in the wait: enabling does nothing when it is set,
// and disabling does nothing more when it is null.
class SkWaitPoll : public SkWaitMode {
 public:
  const char* mName() const override { return "poll"; }

  int mOpen(int maxFd) override {
    SkSensorPoll* set = new (std::nothrow) SkSensorPoll(maxFd);
    if (!set) {
      ULOG(LOG_CRIT, APP, "sSensorPoll = new SkSensorPoll(%d) Fail", maxFd);
      return -1;
    }
    if (!set->mIsValid) {
      ULOG(LOG_CRIT, APP, "sSensorPoll->mIsValid is uFalse. maxFd(%d)", maxFd);
      delete set;
      return 0;
    }
    // Published only once valid, so the rest of the world sees either a usable set or null.
    SkWorld::sSensorPoll = set;
    return 1;
  }

  void mClose() override {
    delete SkWorld::sSensorPoll;
    // A null pointer also ends sMainLoopPoll, which tests it before every pass.
    SkWorld::sSensorPoll = nullptr;
  }

  int mFdOk(int fd) const override { return skFdBelowLimit(fd); }

  int mAddRd(SkSensorRdFd* s) override {
    SkSensorRW* rw = SkWorld::sSensorPoll->mAdd(s->mFd, s, nullptr);
    if (!rw) {
      ULOG(LOG_MIN, APP, "<SkWorld::sRegisterRd> rw = sSensorPoll->mAdd(%d) Fail", s->mFd);
      return 0;
    }
    s->mSensorRW = rw;
    if (SkWorld::sPollNotify) {
      if (!rw->mSensorRd) ULOG(LOG_WARN, APP, "<SkWorld::sRegisterRd> invalid NULL rw->mSensorRd for fd(%d)", s->mFd);
      notify(s->mFd, eventsOf(rw), rw);
    }
    return 1;
  }

  int mAddWr(SkSensorWrFd* s) override {
    SkSensorRW* rw = SkWorld::sSensorPoll->mAdd(s->mFd, nullptr, s);
    if (!rw) {
      ULOG(LOG_MIN, APP, "<SkWorld::sRegisterWr> rw = sSensorPoll->mAdd(%d) Fail", s->mFd);
      return 0;
    }
    s->mSensorRW = rw;
    if (SkWorld::sPollNotify) {
      if (!rw->mSensorWr) ULOG(LOG_WARN, APP, "<SkWorld::sRegisterWr> invalid NULL rw->mSensorWr for fd(%d)", s->mFd);
      notify(s->mFd, eventsOf(rw), rw);
    }
    return 1;
  }

  // Also when the sensor was disabled (no record kept): a record left
  // without sensors is taken out with it.
  void mDelRd(SkSensorRdFd* s, int /*released*/) override {
    SkSensorPoll* ps = SkWorld::sSensorPoll;
    // A forced removal may already have taken the record, and mDel would report that as a failure.
    if (ps->mRecord(s->mFd)) {
      short left = 0;
      if (!ps->mDel(s->mFd, s, nullptr, &left))
        ULOG(LOG_MIN, APP, "<SkWorld::sUnregisterRd> sSensorPoll->mDel(%d) Fail", s->mFd);
      // The record is looked up again because mDel may have dropped it; the hook then gets null
      // together with events 0.
      notify(s->mFd, left, ps->mRecord(s->mFd));
    }
    s->mSensorRW = nullptr;
  }

  void mDelWr(SkSensorWrFd* s, int /*released*/) override {
    SkSensorPoll* ps = SkWorld::sSensorPoll;
    if (ps->mRecord(s->mFd)) {
      short left = 0;
      if (!ps->mDel(s->mFd, nullptr, s, &left))
        ULOG(LOG_MIN, APP, "<SkWorld::sUnregisterWr> sSensorPoll->mDel(%d) Fail", s->mFd);
      notify(s->mFd, left, ps->mRecord(s->mFd));
    }
    s->mSensorRW = nullptr;
  }

  // A descriptor whose record went with another sensor is entered again.
  void mEnableRd(SkSensorRdFd* s) override {
    s->mEnabled = 1;
    if (s->mSensorRW) return;
    SkSensorPoll* ps = SkWorld::sSensorPoll;
    // Example: the read sensor is disabled, then the write sensor on the same descriptor is
    // unregistered. The record had no sensor left and went, so enabling the read sensor must add
    // the descriptor anew.
    s->mSensorRW = ps->mRecord(s->mFd) ? ps->mEnableSensor(s->mFd, s, nullptr) : ps->mAdd(s->mFd, s, nullptr);
    if (!s->mSensorRW)
      ULOG(LOG_MIN, APP, "<SkSensorRdFd::mEnable> mSensorRW = SkWorld::sSensorPoll->mEnableSensor(%d) Fail", s->mFd);
  }

  void mEnableWr(SkSensorWrFd* s) override {
    s->mEnabled = 1;
    if (s->mSensorRW) return;
    SkSensorPoll* ps = SkWorld::sSensorPoll;
    s->mSensorRW = ps->mRecord(s->mFd) ? ps->mEnableSensor(s->mFd, nullptr, s) : ps->mAdd(s->mFd, nullptr, s);
    if (!s->mSensorRW)
      ULOG(LOG_MIN, APP, "<SkSensorWrFd::mEnable> mSensorRW = SkWorld::sSensorPoll->mEnableSensor(%d) Fail", s->mFd);
  }

  void mDisableRd(SkSensorRdFd* s) override {
    s->mEnabled = 0;
    if (!s->mSensorRW) return;
    // On failure mSensorRW is kept, so a later disable tries again instead of returning early.
    if (SkWorld::sSensorPoll->mDisableSensor(s->mFd, s, nullptr))
      s->mSensorRW = nullptr;
    else
      ULOG(LOG_MIN, APP, "<SkSensorRdFd::mDisable> SkWorld::sSensorPoll->mDisableSensor(%d) Fail", s->mFd);
  }

  void mDisableWr(SkSensorWrFd* s) override {
    s->mEnabled = 0;
    if (!s->mSensorRW) return;
    if (SkWorld::sSensorPoll->mDisableSensor(s->mFd, nullptr, s))
      s->mSensorRW = nullptr;
    else
      ULOG(LOG_MIN, APP, "<SkSensorWrFd::mDisable> SkWorld::sSensorPoll->mDisableSensor(%d) Fail", s->mFd);
  }

  // A pass of sMainLoop in poll mode: the timeout is already prepared.
  void mPrepare(SkFdSet*, SkFdSet*, SkFdSet*, int) override {}

  // Waits on a copy of the set, which mDispatch then reads from the same mBuf. The descriptor sets
  // of the interface play no part in this mode.
  int mWait(int, SkFdSet*, SkFdSet*, SkFdSet*, struct timeval* tv) override {
    SkSensorPoll* ps = SkWorld::sSensorPoll;
    // The buffer only grows, so the size passed as room covers the whole set.
    if (mBuf.size() < static_cast<size_t>(ps->mPollIdx)) mBuf.resize(static_cast<size_t>(ps->mPollIdx));
    int count = fillWindow(ps, mBuf.data(), 0, static_cast<int>(mBuf.size()));
    // A null tv means wait without limit, which poll() writes as -1. Microseconds are cut to whole
    // milliseconds: 2 s and 500999 us give 2500.
    int ms = -1;
    if (tv) ms = static_cast<int>(tv->tv_sec * 1000 + (tv->tv_usec > 0 ? tv->tv_usec / 1000 : 0));
    return poll(mBuf.data(), static_cast<nfds_t>(count), ms);
  }

  void mDispatch(SkFdSet*, SkFdSet*, SkFdSet*, struct timeval*, int n) override {
    SkWorld::sDispatchPoll(mBuf.data(), n);
  }

  void mWaitError(SkFdSet*, SkFdSet*, SkFdSet*) override { SkWorld::pollError(SkWorld::sSensorPoll); }

 private:
  std::vector<struct pollfd> mBuf = std::vector<struct pollfd>(1024);
};

SkWaitPoll gPoll;

}  // namespace

SkWaitMode* skWaitPoll() { return &gPoll; }

// count goes in as the number of entries the caller has already placed in buffer and comes out
// with the set's entries added behind them. With capacity 1024 and count 4, the set may use 1020.
void SkWorld::sMakePollFds(struct pollfd* buffer, int capacity, int* count, int* timeoutMs) {
  // In milliseconds this is 360000000, which still fits a 32-bit int.
  struct timeval tv = {360000, 0};  // 100 hours: the wait when no timer is enabled
  sPrepareTimeout(&tv);
  *timeoutMs = static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec > 0 ? tv.tv_usec / 1000 : 0));
  // The timeout is already stored, so without a set the caller can still wait for timers on its
  // own entries.
  if (!sSensorPoll || !buffer) return;
  *count = fillWindow(sSensorPoll, buffer, *count, capacity - *count);
}

int SkWorld::sDispatchPoll(struct pollfd* buffer, int n) {
  if (n < 0) {
    ULOG(LOG_MIN, APP, "<SkWorld::sDispatchPoll> Invalid Negative rcvNum(%d)", n);
    return 0;
  }
  // Timers run before the test for n == 0, because a wait that timed out is the usual reason for a
  // timer to be due.
  sDispatchTimers();
  // Read after the timers, since a timer callback may have closed the set.
  SkSensorPoll* ps = sSensorPoll;
  if (!ps || !buffer || n == 0) return 0;
  static std::vector<SkReady> ready;
  ready.clear();
  // Counts down the hits so the scan stops at the last one. n may include hits on the caller's
  // entries outside the window; then the end of the window stops it.
  int left = n;
  for (int i = ps->mWinStart; i < ps->mWinStart + ps->mWinCount && left > 0; i++) {
    const struct pollfd& e = buffer[i];
    if (static_cast<int16_t>(e.revents) <= 0) continue;
    left--;
    if (e.fd < 0) continue;
    // Collected before any callback runs, so registering or removing descriptors in a callback
    // cannot disturb this scan.
    ready.push_back(SkReady{e.fd, static_cast<uint32_t>(static_cast<uint16_t>(e.revents))});
  }
  return static_cast<int>(skDispatchReady("<SkWorld::sDispatchPoll>", ps->mRWArray, ready.data(),
                                          static_cast<int>(ready.size()), forcedDel));
}

void SkWorld::sMainLoopPoll() {
  if (!sSensorPoll) {  // no poll set (select mode after an unusable one)
    sMainLoop();
    return;
  }
  std::vector<struct pollfd> buffer(1024);
  sRunning = 1;
  while (sRunning == 1 && sSensorPoll) {
    // The buffer follows the set: nothing is written beyond it.
    if (buffer.size() < static_cast<size_t>(sSensorPoll->mPollIdx))
      buffer.resize(static_cast<size_t>(sSensorPoll->mPollIdx));
    int count = 0, timeoutMs = 0;
    sMakePollFds(buffer.data(), static_cast<int>(buffer.size()), &count, &timeoutMs);
    // The hook runs after the copy was made: a descriptor it adds is waited on from the next pass,
    // and a timer it starts does not shorten this wait.
    if (sPreWaitHook) sPreWaitHook();
    int n = poll(buffer.data(), static_cast<nfds_t>(count), timeoutMs);
    if (n >= 0) {
      sDispatchPoll(buffer.data(), n);
      continue;
    }
    // Saved at once, before logging can overwrite it. EINTR means a signal broke the wait, and the
    // loop simply goes round again.
    int e = errno;
    ULOG(LOG_DEB3, APP, "poll rcvNum -1 (%d,%s)", e, strerror(e));
    if (e != EINTR) pollError(sSensorPoll);
  }
}

// Clears out entries that nobody can handle after a failed poll: records without sensors and
// sensors without a callback. Descriptors whose sensors have callbacks stay.
void SkWorld::pollError(SkSensorPoll* set) {
  if (!set) return;
  // The descriptors are copied first because each removal shifts the entries that a direct scan
  // would be walking.
  std::vector<int> fds;
  for (int i = 0; i < set->mPollIdx; i++)
    if (set->mPollFds[i].fd >= 0) fds.push_back(set->mPollFds[i].fd);
  for (int fd : fds) {
    // Looked up afresh for each descriptor, since unregistering an earlier sensor may have changed
    // the set.
    SkSensorRW* rw = set->mRecord(fd);
    int ok;
    if (!rw || (!rw->mSensorRd && !rw->mSensorWr)) {
      ok = set->mDel(fd, nullptr, nullptr, nullptr);
    } else if ((rw->mSensorRd && !rw->mSensorRd->mCallback) || (rw->mSensorWr && !rw->mSensorWr->mCallback)) {
      // Both pointers are taken before unregistering, which may reset the record they come from.
      // One sensor without a callback is enough for both to go.
      SkSensorRdFd* rd = rw->mSensorRd;
      SkSensorWrFd* wr = rw->mSensorWr;
      if (rd) sUnregisterRd(rd);
      if (wr) sUnregisterWr(wr);
      // Unregistering normally removes the record through mDelRd and mDelWr; mDel runs only if one
      // is still there, and it merely compares the two pointers.
      ok = set->mRecord(fd) ? set->mDel(fd, rd, wr, nullptr) : 1;
    } else {
      continue;
    }
    if (ok)
      ULOG(LOG_MIN, APP, "<SkWorld::pollError> SkWorld::sSensorPoll->mDel(%d) OK", fd);
    else
      ULOG(LOG_MIN, APP, "<SkWorld::pollError> SkWorld::sSensorPoll->mDel(%d) Fail", fd);
  }
}
