/*
 * Builds the sensor records and keeps their timing and enable state. Timer arithmetic starts from
 * SkWorld::sEventTime, not from a fresh clock reading, so that time must be current when a timer
 * is built, enabled or given a new period. Read and write sensors pass enable and disable on to
 * SkWorld::sWaitMode, which must be set by then; stand-by sensors change their own flag and raise
 * SkWorld::sStChanged.
 */
#include "world/SkSensor.h"

#include "containers/GenArray.h"
#include "log/ULog.h"
#include "world/SkUtilTime.h"
#include "world/SkWaitMode.h"
#include "world/SkWorld.h"

SkSensorSig::SkSensorSig(SkSensorSigFn callback, int sigNo, intptr_t userPtr)
    : mArrId(-1), mCallback(callback), mSigNo(static_cast<uint8_t>(sigNo)), mUserPtr(userPtr) {}

SkSensorTimer::SkSensorTimer(SkSensorTimerFn callback, uint32_t firstMs, uint32_t reloadMs, void* userPtr,
                             uint32_t repeat, uint32_t lateLimitMs, uint32_t factor)
    : mArrId(-1),
      mCallback(callback),
      mFirstMs(firstMs),
      mReloadMs(reloadMs),
      mRepeat(repeat),
      mRunsLeft(repeat),
      mUserPtr(userPtr) {
  mDueTv = skUtilTvAdd(SkWorld::sEventTime, skUtilMsToTv(firstMs));
  mReloadTv = skUtilMsToTv(reloadMs);
  mTimeJump = 0;
  mEnabled = 1;
  mLateLimitMs = lateLimitMs;
  // The window is the late limit plus one period: 3100 ms with the default 3000 and 100.
  mLateTv = skUtilTvAdd(skUtilMsToTv(lateLimitMs), mReloadTv);
  mFactor = factor;
  mFirstPending = 1;
  mTrace = SkTraceMark{nullptr, nullptr};
}

// Waits a full reload period even if the first run never happened; the first period is not used
// again.
void SkSensorTimer::mEnable() {
  mDueTv = skUtilTvAdd(SkWorld::sEventTime, mReloadTv);
  mEnabled = 1;
  mFirstPending = 0;
}

void SkSensorTimer::mDisable() { mEnabled = 0; }

void SkSensorTimer::mSetReload(uint32_t ms) {
  // With a poll or epoll set in use, periods of 0 and 1 ms are raised to 2.
  if ((SkWorld::sSensorPoll || SkWorld::sSensorDevPoll) && ms < 2) {
    ULOG(LOG_INFO, LIBSK, "the minimum reload(%d) value is 2", static_cast<int>(ms));
    ms = 2;
  }
  mReloadMs = ms;
  // The late limit is raised to mFactor periods when it is smaller, and never lowered here. With
  // factor 3 and a limit of 3000, a reload of 2000 raises it to 6000; going back to 100 leaves it
  // at 6000.
  uint32_t p = mFactor * ms;
  if (mLateLimitMs < p) {
    mLateLimitMs = p;
    mLateTv = skUtilMsToTv(p);
  }
  mReloadTv = skUtilMsToTv(ms);
  mDueTv = skUtilTvAdd(SkWorld::sEventTime, mReloadTv);
  mFirstPending = 0;
}

uint32_t SkSensorTimer::mRunsOwed() const {
  if (!mEnabled) return 0;
  const struct timeval& now = SkWorld::sEventTime;
  // A timer due exactly at the event time counts as due.
  if (now.tv_sec < mDueTv.tv_sec || (now.tv_sec == mDueTv.tv_sec && now.tv_usec < mDueTv.tv_usec)) return 0;
  // Later than the late limit, the loop runs the timer once and re-arms it
  // from the event time (as it dispatches timers).
  long late = skTvDiffMsec(mDueTv, now);
  if (static_cast<unsigned long>(late) > mLateLimitMs) return 1;
  struct timeval behind = skUtilTvSub(now, mDueTv);
  int64_t behindUs = static_cast<int64_t>(behind.tv_sec) * 1000000 + behind.tv_usec;
  int64_t reloadUs = static_cast<int64_t>(mReloadTv.tv_sec) * 1000000 + mReloadTv.tv_usec;
  // A zero period would divide by zero below; such a timer owes one run.
  if (reloadUs <= 0) return 1;
  // The due run itself plus the whole periods missed since: 250 ms behind with a 100 ms reload
  // gives 1 + 2 = 3.
  return static_cast<uint32_t>(1 + behindUs / reloadUs);
}

SkSensorRdFd::SkSensorRdFd(SkSensorRdFn callback, int fd, int pri, void* userPtr, SkSensorRdFn cleanup)
    : mArrId(-1),
      mCallback(callback),
      mCleanup(cleanup),
      mFd(fd),
      mPri(static_cast<uint8_t>(pri)),
      mEnabled(1),
      mUserPtr(userPtr),
      mSensorRW(nullptr),
      mTrace{nullptr, nullptr} {}

void SkSensorRdFd::mEnable() { SkWorld::sWaitMode->mEnableRd(this); }
void SkSensorRdFd::mDisable() { SkWorld::sWaitMode->mDisableRd(this); }

SkSensorWrFd::SkSensorWrFd(SkSensorWrFn callback, int fd, int pri, void* userPtr, SkSensorWrFn cleanup)
    : mArrId(-1),
      mCallback(callback),
      mCleanup(cleanup),
      mFd(fd),
      mEnableIdx(-1),
      mPri(static_cast<uint8_t>(pri)),
      mEnabled(1),
      mUserPtr(userPtr),
      mSensorRW(nullptr),
      mTrace{nullptr, nullptr} {}

void SkSensorWrFd::mEnable() { SkWorld::sWaitMode->mEnableWr(this); }
void SkSensorWrFd::mDisable() { SkWorld::sWaitMode->mDisableWr(this); }

SkSensorStFd::SkSensorStFd(SkSensorStFn callback, int fd, int pri, void* ownerConn)
    : mArrId(-1),
      mCallback(callback),
      mFd(fd),
      mPri(static_cast<uint8_t>(pri)),
      mEnabled(1),
      isEnable(0),
      mOwnerConn(ownerConn),
      mTrace{nullptr, nullptr} {}

// The flag in SkWorld is raised even if mEnabled already had this value.
void SkSensorStFd::mEnable() {
  SkWorld::sStChanged = 1;
  mEnabled = 1;
}

void SkSensorStFd::mDisable() {
  SkWorld::sStChanged = 1;
  mEnabled = 0;
}

// The slot-array instances of the world (the integer one, for the
// write-enable entries, is the container library's own).
template class GenArray<SkSensorSig>;
template class GenArray<SkSensorTimer>;
template class GenArray<SkSensorRdFd>;
template class GenArray<SkSensorWrFd>;
template class GenArray<SkSensorStFd>;
template class GenArray<SkSensorRW>;
