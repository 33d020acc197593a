// The event world: set-up, the main loop and its pass steps, the timer and
// descriptor dispatchers shared by the wait modes.
#include "world/SkWorld.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "containers/GenArray.h"
#include "containers/GenErr.h"
#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "platform/GwClock.h"
#include "world/SkUtilTime.h"
#include "world/SkWaitMode.h"

// Runs the event loop on state that is nearly all static, so a process has one world. After init,
// each pass serves recorded signals, works out how long it may wait, builds the descriptor sets,
// waits through sWaitMode and hands the result to that mode's dispatch. The timer and descriptor
// dispatchers then run callbacks, which may change or even close the world, so the loops look
// their arrays up again as they go. The same sInitMode serves select, poll and epoll; what differs
// sits behind sWaitMode.
SkWorld* SkWorld::sWorld = nullptr;
// The time the timer code works with. It is refreshed by sCalcTimeout and sDispatchTimers, and by
// every pass until the first timer dispatch, so within a callback it can lag the real clock.
struct timeval SkWorld::sEventTime = {0, 0};
int SkWorld::sRunning = 0;
unsigned SkWorld::sMaxCbPerPass = 100;
// Stays 0 until sDispatchTimers first runs. While it is 0 each pass refreshes sEventTime and the
// clock-jump test in sCalcTimeout is off; afterwards it numbers the logged callbacks.
int SkWorld::sInvCount = 0;
ULogLimit* SkWorld::sTraceLimit = nullptr;
GenArray<SkSensorTimer>* SkWorld::sTimerArray = nullptr;
// The index of these paired arrays is the priority: 0 or 1.
GenArray<SkSensorRdFd>* SkWorld::sRdFdArray[2] = {nullptr, nullptr};
GenArray<SkSensorWrFd>* SkWorld::sWrFdArray[2] = {nullptr, nullptr};
// Holds indexes into sWrFdArray of the same priority, not sensors; sDispatchWr walks this list, so
// a write sensor missing from it is not served there.
GenArray<int>* SkWorld::sWrFdEnableArray[2] = {nullptr, nullptr};
GenArray<SkSensorStFd>* SkWorld::sStEnFdArray[2] = {nullptr, nullptr};
GenArray<SkSensorStFd>* SkWorld::sStDiFdArray[2] = {nullptr, nullptr};
GenArray<SkSensorSig>* SkWorld::sSigArray = nullptr;
SkFdSet SkWorld::sRdFdSet;
SkFdSet SkWorld::sWrFdSet;
SkFdSet SkWorld::sStFdSet;
// -1 stands for no descriptor; runPass takes the highest of the three maxima and adds 1 for the
// wait.
int SkWorld::sRdMaxFd = -1;
int SkWorld::sWrMaxFd = -1;
int SkWorld::sStMaxFd = 0;
int SkWorld::sRdChanged = 0;
int SkWorld::sWrChanged = 0;
int SkWorld::sStChanged = 0;
int SkWorld::sUseStFd = 0;
// Per priority, maps a descriptor to its slot in sRdFdArray, with -1 for none. It is built only
// when neither poll nor epoll is in use.
int* SkWorld::sFdToRdId[2] = {nullptr, nullptr};
int SkWorld::sFdTableSize = 0;
int SkWorld::sLargeFdSet = 0;
SkSensorPoll* SkWorld::sSensorPoll = nullptr;
SkSensorDevPoll* SkWorld::sSensorDevPoll = nullptr;
struct timeval SkWorld::sEpollWait = {0, 1000};
SkPollNotifyFn SkWorld::sPollNotify = nullptr;
int SkWorld::sMeasureSelTime = 0;
SkWorldHook SkWorld::sPreWaitHook = nullptr;
// volatile sig_atomic_t is the type that a signal handler may write and the loop may read without
// a torn value.
volatile sig_atomic_t SkWorld::sSigCaught = 0;
volatile sig_atomic_t SkWorld::sCaughtSigNo = 0;
int SkWorld::sSigMask = 0;
int SkWorld::sSigBlocked = 0;
sigset_t SkWorld::sSavedSigMask;
// Set from the start and never null in this code, so sClose and the wait calls use it without a
// check, even before the first init.
SkWaitMode* SkWorld::sWaitMode = skWaitSelect();
int SkWorld::sSigPipe[2] = {-1, -1};
SkSensorRdFd* SkWorld::sSigPipeSensor = nullptr;

// Crash-report paths are fixed before any fatal signal (SkWorldSignal.cpp).
void skWorldPrepareCrashReport();

namespace {

// A marker for "no limit", not a real wait. The timeout steps only ever replace it with something
// smaller; if it comes back unchanged, runPass passes a null timeout and the wait lasts until a
// descriptor or signal ends it.
const struct timeval kNoTimer = {1000000, 999999};

// Strict order: equal times are not less. Both values need tv_usec within 0 to 999999, or the
// comparison by seconds first gives a wrong answer.
bool tvLess(const struct timeval& a, const struct timeval& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

void now(struct timeval* tv) { gwGetTimeOfDay(tv); }

template <typename T>
bool makeArray(GenArray<T>** out, int size, int grow) {
  // The old array goes before the new one is made, so after a failure *out is null and not a stale
  // pointer.
  delete *out;
  *out = nullptr;
  // A caller may pass 0 or a negative size; the array then starts with one slot, and a negative
  // growth becomes 0.
  if (size <= 0) size = 1;
  if (grow < 0) grow = 0;
  GenArray<T>* a = new (std::nothrow)
      GenArray<T>(static_cast<uint32_t>(size), static_cast<uint32_t>(grow), nullptr, nullptr, nullptr, 0);
  if (!a || !a->mIsValid()) {
    delete a;
    ULOG(LOG_CRIT, APP, "SkWorld::init GenArray(%d,%d) Fail", size, grow);
    return false;
  }
  *out = a;
  return true;
}

template <typename T>
void dropArray(GenArray<T>** a) {
  delete *a;
  *a = nullptr;
}

// The read end of the signal self-pipe: drained here; what the handlers
// recorded is served at the start of the next pass.
void drainSigPipe(SkSensorRdFd* s) {
  char buf[64];
  // Ends only because the pipe is non-blocking: once it is empty, read returns -1. The bytes are
  // thrown away, since their one purpose is to wake the wait.
  while (read(s->mFd, buf, sizeof(buf)) > 0) {
  }
}

bool openSigPipe() {
  // A pipe that is already open is kept, so calling this twice does not leak descriptors.
  if (SkWorld::sSigPipe[0] >= 0) return true;
  int fds[2];
  // O_NONBLOCK is what lets drainSigPipe stop on an empty pipe; O_CLOEXEC keeps both ends out of
  // programs started with exec.
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    ULOG(LOG_CRIT, APP, "SkWorld::init pipe Fail. err(%d,%s)", errno, strerror(errno));
    return false;
  }
  SkWorld::sSigPipe[0] = fds[0];
  SkWorld::sSigPipe[1] = fds[1];
  return true;
}

void closeSigPipe() {
  // The numbers are copied and the shared fields set to -1 before the close, so that a signal
  // arriving in between does not find a number that is already closed and perhaps reused.
  int r = SkWorld::sSigPipe[0], w = SkWorld::sSigPipe[1];
  SkWorld::sSigPipe[0] = SkWorld::sSigPipe[1] = -1;
  if (r >= 0) close(r);
  if (w >= 0) close(w);
  SkWorld::sSigPipeSensor = nullptr;
}

int gMakeSelCnt = 0;
struct timeval gMakeSelSum = {0, 0};
unsigned gTimerRuns = 0;

// One pass of the loop.
void runPass() {
  // Static, so the sets keep one place across passes and stay off the stack. Passes must therefore
  // not nest: an inner one would overwrite the sets the outer one is still dispatching.
  static SkFdSet rd, wr, ex;
  struct timeval tv = kNoTimer;
  skFdZero(&rd);
  skFdZero(&wr);
  skFdZero(&ex);
  SkWorld::sMakeSelTime(&rd, &wr, &ex, &tv, 1);
  // Both fields must still match the marker; any timer or log count that is due has lowered tv and
  // gives a real timeout.
  struct timeval* tvp = (tv.tv_sec == kNoTimer.tv_sec && tv.tv_usec == kNoTimer.tv_usec) ? nullptr : &tv;
  // The wait takes the highest descriptor plus one, as select does: with 7 as the highest of the
  // three, it is called with 8.
  int maxFd = SkWorld::sRdMaxFd;
  if (SkWorld::sWrMaxFd > maxFd) maxFd = SkWorld::sWrMaxFd;
  if (SkWorld::sStMaxFd > maxFd) maxFd = SkWorld::sStMaxFd;
  // Runs after the timeout was worked out, so time spent in the hook is not taken off the wait and
  // makes timers late by as much.
  if (SkWorld::sPreWaitHook) SkWorld::sPreWaitHook();
  int n = SkWorld::sSelect(maxFd + 1, &rd, &wr, &ex, tvp);
  if (n < 0) {
    // Saved at once, because the log call may itself change errno.
    int e = errno;
    ULOG(LOG_DEB3, APP, "select rcvNum -1 (%d,%s)", e, strerror(e));
    // A signal broke the wait. Nothing is dispatched; the next pass begins by serving what the
    // handler recorded.
    if (e == EINTR) return;
    SkWorld::sHandleWaitError(&rd, &wr, &ex);
    return;
  }
  SkWorld::sDispatch(&rd, &wr, &ex, tvp, n);
}

}  // namespace

int skFdWords() { return SkWorld::sLargeFdSet ? kSkFdSetLargeWords : kSkFdSetWords; }

// Shortens a pointer to fit the %x of the log lines. On a 64-bit machine the upper half is lost,
// so the result is a label and cannot be turned back into a pointer.
unsigned skAddr32(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// Descriptors count from 0, so with a limit of 1024 the highest accepted is 1023. An unreadable or
// unlimited limit accepts any descriptor that is not negative.
int skFdBelowLimit(int fd) {
  if (fd < 0) return 0;
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1;
  return static_cast<rlim_t>(fd) < rl.rlim_cur;
}

int SkWorld::sFdLimit() { return sLargeFdSet ? kSkFdSetLargeSize : kSkFdSetSize; }

// Clears just the words in use for the current set size, at 4 bytes a word; in the small mode the
// rest of the storage is left as it was.
void skFdZero(SkFdSet* set) { std::memset(set->words, 0, static_cast<size_t>(skFdWords()) * 4); }

// Descriptor 70 is bit 6 of word 2. One outside the current set size is ignored without a report,
// which keeps the write inside the array.
void skFdSet(int fd, SkFdSet* set) {
  if (fd < 0 || fd >= SkWorld::sFdLimit()) return;
  set->words[fd / 32] |= 1u << (fd % 32);
}

void skFdClr(int fd, SkFdSet* set) {
  if (fd < 0 || fd >= SkWorld::sFdLimit()) return;
  set->words[fd / 32] &= ~(1u << (fd % 32));
}

int skFdIsSet(int fd, const SkFdSet* set) {
  if (fd < 0 || fd >= SkWorld::sFdLimit()) return 0;
  return (set->words[fd / 32] >> (fd % 32)) & 1u;
}

// ORs src into dst. The words go first and the odd bytes follow: for 10 bytes, two words and then
// bytes 8 and 9.
void skFdSetOr(void* dst, const void* src, int bytes) {
  if (bytes <= 0) return;
  unsigned char* db = static_cast<unsigned char*>(dst);
  const unsigned char* sb = static_cast<const unsigned char*>(src);
  int words = bytes / 4;
  for (int i = 0; i < words; i++) {  // word by word, whatever the alignment
    uint32_t d, s;
    std::memcpy(&d, db + 4 * i, 4);
    std::memcpy(&s, sb + 4 * i, 4);
    d |= s;
    std::memcpy(db + 4 * i, &d, 4);
  }
  for (int i = words * 4; i < bytes; i++) db[i] |= sb[i];
}

// Gives b minus a, positive when b is later. Each time is cut to whole milliseconds before
// subtracting, so 900 us and 1000 us within the same second differ by 1 ms here, although they are
// 100 us apart.
long skTvDiffMsec(const struct timeval& a, const struct timeval& b) {
  // In 64 bits: seconds since 1970 in milliseconds do not fit a 32-bit long.
  int64_t d = (static_cast<int64_t>(b.tv_sec) * 1000 + b.tv_usec / 1000) -
              (static_cast<int64_t>(a.tv_sec) * 1000 + a.tv_usec / 1000);
  // Matters where long has 32 bits: the result sticks at the end of the range instead of wrapping
  // to the other sign.
  if (d > LONG_MAX) return LONG_MAX;
  if (d < LONG_MIN) return LONG_MIN;
  return static_cast<long>(d);
}

void SkFdSetIter::mInit(const SkFdSet* set) {
  // The set is not copied: the iterator reads the caller's words as it goes, so the set must
  // outlive the walk. With a null set, mNext ends at once.
  mSet = set ? set->words : nullptr;
  mWord = -1;
  mByte = 0;
  mBit = 0;
}

// Returns the set descriptors in rising order and -2 at the end, going on from where the last call
// stopped. Empty words and bytes are skipped whole. Descriptor 45 is found at word 1, byte 1, bit
// 5: 32 + 8 + 5. The word is read afresh on each call, so a bit cleared in the meantime is not
// returned.
int SkFdSetIter::mNext() {
  if (!mSet || mWord >= mWords) return -2;
  if (mWord < 0) {
    mWord = 0;
    mByte = 0;
    mBit = 0;
  }
  while (mWord < mWords) {
    uint32_t w = mSet[mWord];
    if (w == 0) {
      mWord++;
      mByte = 0;
      mBit = 0;
      continue;
    }
    while (mByte < 4) {
      if ((w & (0xffu << (8 * mByte))) == 0) {
        mByte++;
        mBit = 0;
        continue;
      }
      while (mBit < 8) {
        // Moved on before the return, so that the next call starts behind this bit and does not
        // give the same descriptor twice.
        int bit = mBit++;
        if (w & (1u << (8 * mByte + bit))) {
          int fd = mWord * 32 + mByte * 8 + bit;
          if (fd >= mWords * 32) {
            mWord = mWords;
            return -2;
          }
          return fd;
        }
      }
      mByte++;
      mBit = 0;
    }
    mWord++;
    mByte = 0;
    mBit = 0;
  }
  return -2;
}

SkWorld::SkWorld(int argc, char** argv) {
  // The first object becomes the world; constructing another one leaves the running state
  // untouched.
  if (sWorld) return;
  sWorld = this;
  skStackTrace(argc, argv);
  sRunning = 0;
  sPreWaitHook = nullptr;
  sEpollWait.tv_sec = 0;
  sEpollWait.tv_usec = 1000;
}

int SkWorld::init(int useSignals, int pri0Size, int pri0Grow, int pri1Size, int pri1Grow, unsigned maxCbPerPass,
                  int useStandby, int measureSelTime, int epollMaxFd) {
  // Clears a notify function left by an earlier initPoll. A positive epollMaxFd asks for epoll;
  // otherwise the null mode means select.
  sPollNotify = nullptr;
  return sInitMode(useSignals, pri0Size, pri0Grow, pri1Size, pri1Grow, maxCbPerPass, useStandby, measureSelTime,
                   epollMaxFd > 0 ? skWaitEpoll() : nullptr, epollMaxFd);
}

// Returns 1 when all is set up and 0 at the first step that fails. What was built before a failure
// stays allocated until the next init, which begins by freeing it.
int SkWorld::sInitMode(int useSignals, int pri0Size, int pri0Grow, int pri1Size, int pri1Grow, unsigned maxCbPerPass,
                       int useStandby, int measureSelTime, SkWaitMode* mode, int maxFd) {
  // A second init (tests) starts from a clean world.
  sClose();
  // sClose leaves the standby arrays and the descriptor tables alone, so they are released here.
  for (int p = 0; p < 2; p++) {
    dropArray(&sStEnFdArray[p]);
    dropArray(&sStDiFdArray[p]);
    delete[] sFdToRdId[p];
    sFdToRdId[p] = nullptr;
  }
  sFdTableSize = 0;
  sInvCount = 0;
  sSigMask = 0;
  sSigCaught = 0;
  sStMaxFd = 0;

  sRunning = 1;
  // The loop waits in select for the time to its next timer, and the
  // kernel may end such a wait up to the thread's timer slack late (50 us
  // for a normal thread), now sooner, now later, as other timers fall:
  // the loop's thread asks for the least slack, so that a timer runs when
  // it is due.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  if (!makeArray(&sTimerArray, pri0Size, pri0Grow) || !makeArray(&sRdFdArray[0], pri0Size, pri0Grow) ||
      !makeArray(&sRdFdArray[1], pri1Size, pri1Grow))
    return 0;
  sRdMaxFd = -1;
  std::memset(&sRdFdSet, 0, sizeof(sRdFdSet));
  sRdChanged = 0;
  if (!makeArray(&sWrFdArray[0], pri0Size, pri0Grow) || !makeArray(&sWrFdArray[1], pri1Size, pri1Grow) ||
      !makeArray(&sWrFdEnableArray[0], pri0Size, pri0Grow) || !makeArray(&sWrFdEnableArray[1], pri0Size, pri0Grow))
    return 0;
  sWrMaxFd = -1;
  std::memset(&sWrFdSet, 0, sizeof(sWrFdSet));
  sWrChanged = 0;
  if (!makeArray(&sSigArray, 65, 10)) return 0;
  if (!openSigPipe()) return 0;
  skWorldPrepareCrashReport();

  if (useSignals) {
    sigset_t all;
    sigfillset(&all);
    uint32_t firstWord = 0;
    // sigset_t has no portable layout, so its first four bytes are copied out for the log.
    std::memcpy(&firstWord, &all, sizeof(firstWord));
    ULOG(LOG_MIN, APP, "SYSTEM DEF sa.sa_mask=0x%x", firstWord);
    struct sigaction sa;
    if (sigaction(SIGSEGV, nullptr, &sa) == 0) {
      uint32_t maskWord = 0;
      std::memcpy(&maskWord, &sa.sa_mask, sizeof(maskWord));
      ULOG(LOG_MIN, APP, "sa.sa_handler()=0x%x sa.sa_sigaction()=0x%x sa.sa_mask=0x%x sa.sa_flags=0x%x",
           skAddr32(reinterpret_cast<const void*>(sa.sa_handler)),
           skAddr32(reinterpret_cast<const void*>(sa.sa_handler)), maskWord, static_cast<unsigned>(sa.sa_flags));
    }
    for (int sig = 1; sig <= 64; sig++) useDefaultSignalHandler(sig);
    sBlockSignals();
    sUnblockSignals();
  }

  sMaxCbPerPass = maxCbPerPass;
  now(&sEventTime);
  if (uLogOn(LOG_DEB3, LIBSK)) {
    char ts[kSkTimeStampLen];
    ULOG(LOG_DEB3, LIBSK, "init eventTime(%s)", skUtilTimeStampStr(ts, &sEventTime, 0));
  }

  if (useStandby) {
    if (!makeArray(&sStEnFdArray[0], pri0Size, pri0Grow) || !makeArray(&sStEnFdArray[1], pri1Size, pri1Grow) ||
        !makeArray(&sStDiFdArray[0], pri0Size, pri0Grow) || !makeArray(&sStDiFdArray[1], pri1Size, pri1Grow))
      return 0;
    sUseStFd = 1;
  } else {
    sUseStFd = 0;
  }
  std::memset(&sStFdSet, 0, sizeof(sStFdSet));
  sStChanged = 0;
  sMeasureSelTime = measureSelTime;

  // The poll or epoll set, when asked for; an unusable one leaves select mode.
  sWaitMode = skWaitSelect();
  if (mode) {
    // Negative makes init fail, 0 keeps select, and a positive result makes this the mode for the
    // waits from now on.
    int made = mode->mOpen(maxFd);
    if (made < 0) return 0;
    if (made > 0) sWaitMode = mode;
  }

  if (!sSensorPoll && !sSensorDevPoll) {
    // The size is fixed here from sLargeFdSet, and sDispatchRdBits stops at the first descriptor
    // beyond it.
    sFdTableSize = sLargeFdSet ? kSkFdSetLargeSize : 2048;
    for (int p = 0; p < 2; p++) {
      sFdToRdId[p] = new (std::nothrow) int[static_cast<size_t>(sFdTableSize)];
      if (!sFdToRdId[p]) {
        ULOG(LOG_CRIT, APP, "SkWorld::init sFdToRdId[%d] = new int[%d] Fail", p, sFdTableSize);
        return 0;
      }
      for (int i = 0; i < sFdTableSize; i++) sFdToRdId[p][i] = -1;
    }
  }

  // Registered last, when the arrays, the wait mode and the table are in place. The local object
  // ends with this function, so the pointer kept is the one sRegisterRd returns.
  SkSensorRdFd pipeSensor(drainSigPipe, sSigPipe[0], 0, nullptr, nullptr);
  sSigPipeSensor = sRegisterRd(&pipeSensor);
  if (!sSigPipeSensor) return 0;
  return 1;
}

int SkWorld::initPoll(int useSignals, int pri0Size, int pri0Grow, int pri1Size, int pri1Grow, unsigned maxCbPerPass,
                      int useStandby, int measureSelTime, int maxFd, SkPollNotifyFn notify) {
  // Stored before sInitMode, so that it is in place when the poll mode is opened.
  sPollNotify = notify;
  return sInitMode(useSignals, pri0Size, pri0Grow, pri1Size, pri1Grow, maxCbPerPass, useStandby, measureSelTime,
                   skWaitPoll(), maxFd);
}

void SkWorld::sMainLoop() {
  // Setting sRunning to anything but 1 ends the loop after the current pass; a wait already under
  // way has to return first.
  sRunning = 1;
  while (sRunning == 1) runPass();
}

void SkWorld::sClose() {
  // The mode closes first, while the arrays and its own sensor object are still there. Each init
  // calls this too, so it has to work on a world that was never opened.
  sWaitMode->mClose();
  dropArray(&sTimerArray);
  for (int p = 0; p < 2; p++) {
    dropArray(&sRdFdArray[p]);
    dropArray(&sWrFdArray[p]);
    dropArray(&sWrFdEnableArray[p]);
  }
  dropArray(&sSigArray);
  sSensorPoll = nullptr;
  sSensorDevPoll = nullptr;
  sWaitMode = skWaitSelect();
  closeSigPipe();
}

void SkWorld::sExit(int status) {
  sClose();
  exit(status);
}

void SkWorld::sSetPreWaitHook(SkWorldHook hook) { sPreWaitHook = hook; }

// Belongs before init, because the descriptor table gets its size there. It sets the soft and the
// hard limit alike; raising the hard one needs privilege.
void SkWorld::sSetMaxFd(unsigned maxFd) {
  if (maxFd <= 1023) {
    ULOG(LOG_WARN, APP, "max_fd[%d] < 1024", static_cast<int>(maxFd));
    return;
  }
  struct rlimit rl;
  rl.rlim_cur = maxFd;
  rl.rlim_max = maxFd;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    int e = errno;
    ULOG(LOG_MAJ, APP, "max_fd[%d] setrlimit error(%s:%d)", static_cast<int>(maxFd), strerror(e), e);
    return;
  }
  // Set only once the kernel has accepted the limit; from then on skFdWords and sFdLimit give the
  // large sizes.
  sLargeFdSet = 1;
}

namespace {
// Builds the pass's sets, measured when sMeasureSelTime is set: the time is
// added to sum, and every 100001st measured call logs the sum.
void measuredSets(SkFdSet* rd, SkFdSet* wr, SkFdSet* ex, int mode, int* count, struct timeval* sum) {
  // The select mode keeps the master sets (poll and epoll keep none).
  struct timeval start = {0, 0};
  if (SkWorld::sMeasureSelTime) now(&start);
  skWaitSelect()->mPrepare(rd, wr, ex, mode);
  if (!SkWorld::sMeasureSelTime) return;
  struct timeval end;
  now(&end);
  *sum = skUtilTvAdd(*sum, skUtilTvSub(end, start));
  bool report = *count == 100000;
  (*count)++;
  if (report) {
    ULOG(LOG_DEB3, APP, "====MakeSelTime(%d) sumTime[%d.%06d]", *count, static_cast<int>(sum->tv_sec),
         static_cast<int>(sum->tv_usec));
    *count = 0;
  }
}
}  // namespace

// The step runPass uses. The timeout is worked out in every mode, the sets in select mode alone.
void SkWorld::sMakeSelTime(SkFdSet* rd, SkFdSet* wr, SkFdSet* ex, struct timeval* tv, int mode) {
  sPrepareTimeout(tv);
  if (sWaitMode != skWaitSelect()) return;  // poll and epoll keep no descriptor sets
  measuredSets(rd, wr, ex, mode, &gMakeSelCnt, &gMakeSelSum);
}

// Unlike sMakeSelTime, this fills the sets in whatever mode is active, and it keeps a measurement
// count and sum of its own.
void SkWorld::sMakeSelTimeSets(SkFdSet* rd, SkFdSet* wr, SkFdSet* ex, struct timeval* tv, int mode) {
  static int count = 0;
  static struct timeval sum = {0, 0};
  sPrepareTimeout(tv);
  measuredSets(rd, wr, ex, mode, &count, &sum);
}

void SkWorld::sPrepareTimeout(struct timeval* tv) {
  // Comes before the timeout is worked out, so that timers changed while signals are served
  // already count for this wait.
  sServeSignals();
  if (sSigCaught) {
    // Cleared before the number is read: a signal caught after this line sets the flag again and
    // is handled in the next pass instead of being lost.
    sSigCaught = 0;
    int sig = sCaughtSigNo;
    // sSigMask has one bit for each signal below 32, so signal 15 is tested with 0x8000. The range
    // test also prevents a shift by 32 or more, which is undefined.
    if (sig >= 0 && sig < 32 && (static_cast<unsigned>(sSigMask) & (1u << sig)))
      signal(sig, SkWorld::sOnSignal);
    else
      useDefaultSignalHandler(sig);
  }
  // Before the first timer dispatch nothing else is sure to refresh the event time.
  if (sInvCount == 0) now(&sEventTime);
  if (sTimerArray && sTimerArray->mGetHoldNum() > 0) sCalcTimeout(tv);
  // Log counts whose interval has run out are told now, not only with the
  // next line that may never come; the wait ends when the next is due.
  const long countDue = uLogLimitTellDue();
  // A negative value means that no log count is waiting. Otherwise the wait is shortened to it,
  // but never lengthened.
  if (countDue >= 0) {
    const struct timeval due = skUtilMsToTv(countDue);
    if (tvLess(due, *tv)) *tv = due;
  }
  // Waits between 0 and 1 ms become 1 ms. Calls that count in whole milliseconds would cut 300 us
  // to 0 and make the loop spin until the timer is due. An exact 0 stays, so overdue timers run
  // without a wait.
  if (tv->tv_sec == 0 && tv->tv_usec > 0 && tv->tv_usec < 1000) tv->tv_usec = 1000;
}

// Lowers tv to the nearest due time among the enabled timers. The slots are in no order of time,
// so all are looked at unless one is overdue.
void SkWorld::sCalcTimeout(struct timeval* tv) {
  now(&sEventTime);
  if (!sTimerArray) return;
  for (uint32_t i = 0; i < sTimerArray->mGetScanEnd(); i++) {
    if (!sTimerArray->mIsUsed(i)) continue;
    SkSensorTimer* t = &sTimerArray->mSlot(i)->element;
    if (!t->mEnabled) continue;
    // One overdue timer settles the matter: the wait is 0, and the remaining timers need no look.
    if (tvLess(t->mDueTv, sEventTime)) {
      tv->tv_sec = 0;
      tv->tv_usec = 0;
      return;
    }
    struct timeval ahead = skUtilTvSub(t->mDueTv, sEventTime);
    // Until its first run a timer is due up to its first period ahead: the
    // window is then the late limit past the longer of first and reload.
    struct timeval window = t->mLateTv;
    if (t->mFirstPending)
      window = skUtilTvAdd(skUtilMsToTv(t->mLateLimitMs), skUtilMsToTv(std::max(t->mFirstMs, t->mReloadMs)));
    // Due times follow the wall clock, which can be set back. With a late limit of 500 ms, a first
    // period of 2000 and a reload of 1000, the window is 2.5 s; a first run now 10 s ahead is
    // outside it and is moved to one reload period from now. Without this the timer would stay
    // silent for as long as the clock was set back.
    if (tvLess(window, ahead) && sInvCount != 0) {
      struct timeval old = t->mDueTv;
      t->mDueTv = skUtilTvAdd(sEventTime, t->mReloadTv);
      // Lets the timer's next callback see that its due time was moved; sDispatchTimers clears it
      // after that run.
      t->mTimeJump = 1;
      t->mFirstPending = 0;
      if (uLogOn(LOG_DEB3, APP)) {
        char a[kSkTimeStampLen], b[kSkTimeStampLen];
        ULOG(LOG_DEB3, APP, "TimeBack, Pre(%s) Pos(%s)", skUtilTimeStampStr(a, &old, 0),
             skUtilTimeStampStr(b, &t->mDueTv, 0));
      }
      ahead = skUtilTvSub(t->mDueTv, sEventTime);
    }
    if (tvLess(ahead, *tv)) *tv = ahead;
  }
}

// A mode reports failure with a negative result and the cause in errno, which runPass reads
// straight after.
int SkWorld::sSelect(int nfds, SkFdSet* rd, SkFdSet* wr, SkFdSet* ex, struct timeval* tv) {
  return sWaitMode->mWait(nfds, rd, wr, ex, tv);
}

void SkWorld::sHandleWaitError(SkFdSet* rd, SkFdSet* wr, SkFdSet* ex) { sWaitMode->mWaitError(rd, wr, ex); }

void SkWorld::sDispatch(SkFdSet* rd, SkFdSet* wr, SkFdSet* ex, struct timeval* tv, int n) {
  sWaitMode->mDispatch(rd, wr, ex, tv, n);
}

void SkWorld::sDispatchTimers() {
  if (sInvCount == 0) sInvCount = 1;
  now(&sEventTime);
  if (!sTimerArray || sTimerArray->mGetHoldNum() <= 0) return;
  // The array and its end are read again each round, because a callback may close the world or
  // register timers. A new timer in a later slot can still run in this pass if it is due.
  for (uint32_t i = 0; sTimerArray && i < sTimerArray->mGetScanEnd(); i++) {
    if (!sTimerArray->mIsUsed(i)) continue;
    SkSensorTimer* t = &sTimerArray->mSlot(i)->element;
    if (!t->mEnabled || tvLess(sEventTime, t->mDueTv)) continue;
    // Not negative, since timers not yet due were skipped above; the unsigned comparison relies on
    // that. With a 1000 ms reload, a limit of 100 ms and a due time of 5.000 s, a run at 5.030
    // sets the next to 6.000, so small delays do not add up. A run at 5.300 is too late and sets
    // 6.300, so missed periods are not made up in a burst.
    long late = skTvDiffMsec(t->mDueTv, sEventTime);
    if (static_cast<unsigned long>(late) > t->mLateLimitMs)
      t->mDueTv = skUtilTvAdd(sEventTime, t->mReloadTv);
    else
      t->mDueTv = skUtilTvAdd(t->mDueTv, t->mReloadTv);
    t->mFirstPending = 0;
    // Taken before the callback and compared afterwards; a changed value shows that the slot was
    // given up or reused.
    uint32_t gen = skTimerGen(static_cast<int32_t>(i));
    bool counted = t->mRepeat != 0;
    // Counted down before the callback, while the timer is removed after it. With 1 run left the
    // callback sees 0, and if it sets a new count the timer stays.
    if (counted && t->mRunsLeft > 0) t->mRunsLeft--;
    gTimerRuns++;
    // One counter is shared by all timers, so this logs a sample of the runs: whichever timer runs
    // once the count has reached 10000, or 100000 for an uncounted one.
    if (gTimerRuns >= (counted ? 10000u : 100000u)) {
      ULOG_LIMIT(skTraceLimitOf(t), LOG_INFO, LIBSK, "Tm[%x] Id(%d) Inv[%d]", skAddr32(t), t->mArrId, sInvCount++);
      gTimerRuns = 0;
    }
    if (t->mCallback) {
      SkTraceScope scope(t->mTrace.now());
      t->mCallback(t);
    } else
      ULOG(LOG_CRIT, APP, "ERROR:Tm[%x] Inv[%d] NULL", skAddr32(t), sInvCount++);
    // The callback may have unregistered its timer (and the slot may hold a
    // new one): then the slot is not this timer's any more.
    if (!sTimerArray || skTimerGen(static_cast<int32_t>(i)) != gen || !sTimerArray->mIsUsed(i)) continue;
    t->mTimeJump = 0;
    if (counted && t->mRunsLeft == 0) sUnregisterTimer(t);
  }
}

namespace {

// Runs a ready descriptor sensor's callback (or logs that it has none) and
// counts it; true when the pass has run its share: more callbacks than the
// per-pass limit, or the n descriptors the wait reported.
template <typename S>
bool serveFd(const char* kind, S* s, unsigned* count, int n) {
  if (s->mCallback) {
    // A stranger's event: its trace and those written while it is served
    // pass the limit of the sensor's mark.
    SkTraceScope scope(s->mTrace.now());
    ULOG_LIMIT(SkWorld::sTraceLimit, LOG_INFO, LIBSK, "%s[%x] Id(%d) fd(%d) Inv[%d]", kind, skAddr32(s), s->mArrId,
               s->mFd, SkWorld::sInvCount++);
    s->mCallback(s);
  } else {
    ULOG(LOG_CRIT, APP, "ERROR:%s[%x] Inv[%d]", kind, skAddr32(s), SkWorld::sInvCount++);
  }
  // A sensor without a callback counts too, since it used up one of the reported descriptors.
  ++*count;
  // The first test is strict: with a limit of 100 the pass stops after the 101st callback. An n of
  // 0 or less turns the second test off.
  return *count > SkWorld::sMaxCbPerPass || (n > 0 && *count >= static_cast<unsigned>(n));
}

}  // namespace

unsigned SkWorld::sDispatchWr(int pri, SkFdSet* wr, int n) {
  unsigned count = 0;
  GenArray<int>* en = sWrFdEnableArray[pri];
  if (!en) return 0;
  // Read once, unlike in the other dispatchers: entries that callbacks add beyond this end wait
  // for a later pass.
  uint32_t end = en->mGetScanEnd();
  for (uint32_t i = 0; i < end; i++) {
    // Both arrays are fetched again each round, because the callback just run may have closed the
    // world.
    en = sWrFdEnableArray[pri];
    GenArray<SkSensorWrFd>* a = sWrFdArray[pri];
    if (!en || !a) break;
    if (!en->mIsUsed(i)) continue;
    int id = en->mSlot(i)->element;
    if (id < 0 || !a->mIsUsed(static_cast<uint32_t>(id))) continue;
    SkSensorWrFd* s = &a->mSlot(static_cast<uint32_t>(id))->element;
    if (!skFdIsSet(s->mFd, wr)) continue;
    if (serveFd("WrF", s, &count, n)) break;
  }
  return count;
}

// Looks at every read sensor of this priority in slot order and tests its bit, so the cost grows
// with the number of sensors, not of ready descriptors.
unsigned SkWorld::sDispatchRd(int pri, SkFdSet* rd, int n) {
  unsigned count = 0;
  for (uint32_t i = 0; sRdFdArray[pri] && i < sRdFdArray[pri]->mGetScanEnd(); i++) {
    GenArray<SkSensorRdFd>* a = sRdFdArray[pri];
    if (!a->mIsUsed(i)) continue;
    SkSensorRdFd* s = &a->mSlot(i)->element;
    if (!skFdIsSet(s->mFd, rd)) continue;
    if (serveFd("RdF", s, &count, n)) break;
  }
  return count;
}

// Does the work of sDispatchRd from the other side: it walks the ready bits and finds each sensor
// through sFdToRdId, so sensors are served in descriptor order.
unsigned SkWorld::sDispatchRdBits(int pri, SkFdSet* rd, int n) {
  static SkFdSetIter it;
  unsigned count = 0;
  // Set before the walk, since mInit leaves it alone and mNext uses it as its bound.
  it.mWords = skFdWords();
  it.mInit(rd);
  for (int fd = it.mNext(); fd != -2; fd = it.mNext()) {
    GenArray<SkSensorRdFd>* a = sRdFdArray[pri];
    if (!a || !sFdToRdId[pri]) break;
    // Descriptors come in rising order, so after the first one beyond the table no later one can
    // be in it.
    if (fd >= sFdTableSize) break;
    int id = sFdToRdId[pri][fd];
    // A ready descriptor may have no read sensor, or one of the other priority; both are passed
    // over.
    if (id < 0 || !a->mIsUsed(static_cast<uint32_t>(id))) continue;
    SkSensorRdFd* s = &a->mSlot(static_cast<uint32_t>(id))->element;
    if (serveFd("RdF", s, &count, n)) break;
  }
  return count;
}

// Serves the enabled standby sensors, tested against the read set in the same way as sDispatchRd.
unsigned SkWorld::sDispatchSt(int pri, SkFdSet* rd, int n) {
  unsigned count = 0;
  for (uint32_t i = 0; sStEnFdArray[pri] && i < sStEnFdArray[pri]->mGetScanEnd(); i++) {
    GenArray<SkSensorStFd>* a = sStEnFdArray[pri];
    if (!a->mIsUsed(i)) continue;
    SkSensorStFd* s = &a->mSlot(i)->element;
    if (!skFdIsSet(s->mFd, rd)) continue;
    if (serveFd("StF", s, &count, n)) break;
  }
  return count;
}

// ---- the dispatch shared by the poll and epoll modes ----

SkSensorRW* skRecordOf(SkSensorRWArray* rw, int fd) {
  // The array is indexed by the descriptor itself, so a lookup needs no search. Null covers a
  // missing array, a negative descriptor and an unused slot.
  if (!rw || fd < 0 || !rw->mIsUsed(static_cast<uint32_t>(fd))) return nullptr;
  return &rw->mSlot(static_cast<uint32_t>(fd))->element;
}

namespace {

// Whether the half (write or read) of a ready entry runs: on its own event,
// or on an error / hang-up alone (the read sensor first, the write sensor
// when there is no read sensor).
bool halfRuns(bool write, uint32_t ev, const SkSensorRW* rec) {
  // An error joined with one ready direction goes to that half alone: error with out runs the
  // write half, hang-up with in the read half. An error by itself goes to the read sensor, or to
  // the write sensor if there is no read sensor. In and out together run both halves.
  bool in = ev & kSkReadyIn, out = ev & kSkReadyOut;
  bool trouble = ev & (kSkReadyErr | kSkReadyHup | kSkReadyNval);
  if (write) return out || (trouble && !in && !rec->mSensorRd);
  return in || (trouble && !out);
}

// A ready sensor without a callback: its descriptor is forced out.
template <typename S>
void dropSilent(const char* label, const char* kind, S* s, int fd, int (*forcedDel)(int)) {
  ULOG(LOG_CRIT, APP, "%s ERROR:%s[%x] fd(%d) Inv[%d]", label, kind, skAddr32(s), fd, SkWorld::sInvCount++);
  // The sensor lets go of its record before the descriptor is taken out, so it keeps no pointer
  // into a slot that may be emptied.
  s->mSensorRW = nullptr;
  if (!forcedDel(fd)) ULOG(LOG_MIN, APP, "%s mForcedDel(%d) Fail", label, fd);
}

}  // namespace

// Makes four rounds over the ready entries: priority 0 writes, priority 0 reads, then the same for
// priority 1. So a priority 1 write waits for all priority 0 reads, whatever the order of the
// entries. Returns the number of callbacks run; sensors dropped for want of a callback are not
// counted.
unsigned skDispatchReady(const char* label, SkSensorRWArray* rw, const SkReady* ready, int n,
                         int (*forcedDel)(int fd)) {
  unsigned count = 0;
  if (uLogOn(LOG_INFO, LIBSK)) {
    // A stranger's descriptor (either sensor marked) is traced under its mark.
    for (int i = 0; i < n; i++) {
      const SkSensorRW* rec = skRecordOf(rw, ready[i].fd);
      ULogLimit* mark = nullptr;
      if (rec && rec->mSensorRd) mark = rec->mSensorRd->mTrace.now();
      if (!mark && rec && rec->mSensorWr) mark = rec->mSensorWr->mTrace.now();
      ULOG_LIMIT(mark, LOG_INFO, LIBSK, "%s fd(%d) revt(0x%x)", label, ready[i].fd, ready[i].ev);
    }
  }
  for (int pri = 0; pri < 2; pri++) {
    for (int half = 0; half < 2; half++) {  // 0 write, 1 read
      bool write = half == 0;
      for (int i = 0; i < n; i++) {
        int fd = ready[i].fd;
        SkSensorRW* rec = ready[i].ev ? skRecordOf(rw, fd) : nullptr;  // looked up again after every callback
        if (!rec || !halfRuns(write, ready[i].ev, rec)) continue;
        if (write) {
          SkSensorWrFd* s = rec->mSensorWr;
          if (!s || s->mPri != pri) continue;
          if (!s->mCallback) {
            dropSilent(label, "WrF", s, fd, forcedDel);
            continue;
          }
          SkTraceScope scope(s->mTrace.now());
          ULOG_LIMIT(SkWorld::sTraceLimit, LOG_INFO, LIBSK, "%s WrF[0x%x] fd(%d) Inv[%d]", label, skAddr32(s), fd,
                     SkWorld::sInvCount++);
          s->mCallback(s);
        } else {
          SkSensorRdFd* s = rec->mSensorRd;
          if (!s || s->mPri != pri) continue;
          if (!s->mCallback) {
            dropSilent(label, "RdF", s, fd, forcedDel);
            continue;
          }
          SkTraceScope scope(s->mTrace.now());
          ULOG_LIMIT(SkWorld::sTraceLimit, LOG_INFO, LIBSK, "%s RdF[0x%x] fd(%d) Inv[%d]", label, skAddr32(s), fd,
                     SkWorld::sInvCount++);
          s->mCallback(s);
        }
        // Leaves at once when the limit is passed, so the clean-up of invalid descriptors below is
        // also put off to a later dispatch.
        if (++count > SkWorld::sMaxCbPerPass) return count;
      }
    }
  }
  // An invalid descriptor whose owner did not take it out would be reported
  // at every wait: it leaves the set, and its sensors count as disabled.
  for (int i = 0; i < n; i++) {
    if (!(ready[i].ev & kSkReadyNval)) continue;
    SkSensorRW* rec = skRecordOf(rw, ready[i].fd);
    if (!rec) continue;
    // Both sensors are fetched before the forced removal, because the record may not be used after
    // it.
    SkSensorRdFd* rd = rec->mSensorRd;
    SkSensorWrFd* wr = rec->mSensorWr;
    ULOG(LOG_MIN, APP, "%s invalid fd(%d) dropped", label, ready[i].fd);
    if (!forcedDel(ready[i].fd)) {
      ULOG(LOG_MIN, APP, "%s mForcedDel(%d) Fail", label, ready[i].fd);
      // The descriptor is still in the set, so its sensors keep their links and their enabled
      // state.
      continue;
    }
    if (rd) {
      rd->mSensorRW = nullptr;
      rd->mEnabled = 0;
    }
    if (wr) {
      wr->mSensorRW = nullptr;
      wr->mEnabled = 0;
    }
  }
  return count;
}
