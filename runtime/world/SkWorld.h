// The event world: the process's single-threaded reactor.
//
// The program creates one SkWorld (new SkWorld(argc, argv)), calls
// SkWorld::init once and then SkWorld::sMainLoop, which runs for the rest of
// the process. Every pass of the loop works out how long it may wait (from
// the nearest due timer), builds the descriptor sets from the registered
// read, write and stand-by sensors, waits in select(), then runs the due
// timers and the ready descriptor sensors, priority 0 before 1, within a
// limit of callbacks per pass.
//
// Wait modes: select (the default, the mode of the programs); epoll inside
// the same loop when init is given a maximum descriptor count; poll with its
// own loop (initPoll, then sMainLoopPoll). Each mode lives in its own file
// behind SkWaitMode; the sets of the poll and epoll modes are in
// world/SkSensorPoll.h.
//
// All state is class-wide: every operation is a static member, so any code
// registers sensors or reads the event time without a reference to the
// object. Everything here is for the loop's thread only.
//
// Signals: a handler only records the signal (a flag and a byte on a
// self-pipe that the loop watches); the loop runs the signal sensors'
// callbacks, and the clean-up exit of HUP/INT/TERM, on its next pass. A
// fatal signal writes its crash report with async-signal-safe calls only.
#pragma once
#include <signal.h>
#include <sys/time.h>

#include <cstdint>

#include "log/ULogLimit.h"
#include "world/SkSensor.h"

template <typename T>
class GenArray;
class SkSensorPoll;
class SkSensorDevPoll;
class SkWaitMode;

using SkSensorRWArray = GenArray<SkSensorRW>;

// Descriptor sets in the platform's select layout (descriptor n is bit n % 32
// of 32-bit word n / 32). A normal set serves 1024 descriptors (32 words), a
// large set 20480 (640 words); the storage always has room for a large set.
constexpr int kSkFdSetSize = 1024;
constexpr int kSkFdSetLargeSize = 20480;
constexpr int kSkFdSetWords = kSkFdSetSize / 32;
constexpr int kSkFdSetLargeWords = kSkFdSetLargeSize / 32;
struct alignas(8) SkFdSet {
  uint32_t words[kSkFdSetLargeWords];
};
void skFdZero(SkFdSet* set);  // clears the words of the current size
void skFdSet(int fd, SkFdSet* set);
void skFdClr(int fd, SkFdSet* set);
int skFdIsSet(int fd, const SkFdSet* set);

// ORs one set into another: word by word for bytes / 4 words, then byte by byte.
void skFdSetOr(void* dst, const void* src, int bytes);
// (b.s * 1000 + b.us / 1000) - (a.s * 1000 + a.us / 1000).
long skTvDiffMsec(const struct timeval& a, const struct timeval& b);

// Walks the set descriptors of a descriptor set in ascending order.
class SkFdSetIter {
 public:
  SkFdSetIter() : mSet(nullptr), mWord(0), mByte(0), mBit(0), mWords(kSkFdSetWords) {}
  ~SkFdSetIter() {}
  void mInit(const SkFdSet* set);
  // The next set descriptor, or -2 when there is none (also on every later
  // call until the next mInit).
  int mNext();

  const uint32_t* mSet;
  int mWord;   // word index; -1 right after mInit
  int mByte;   // 0..3
  int mBit;    // 0..7
  int mWords;  // 32, or 640 with large sets
};

// The absolute path of the program's executable, for stack dumps.
class SkStackTrace {
 public:
  static constexpr int kPathLen = 256;
  // A record from the program's arguments, or nullptr when no path is known.
  static SkStackTrace* create(int argc, char** argv);
  ~SkStackTrace() {}

  char mExecPath[kPathLen];
};
// The process's record: only the first call uses its arguments.
SkStackTrace* skStackTrace(int argc, char** argv);

using SkWorldHook = void (*)();
struct pollfd;
// Told of every change of a descriptor's poll interest in poll mode: the
// record {descriptor, events, revents 0} and the descriptor's sensor record
// (NULL once the descriptor has left the set).
using SkPollNotifyFn = void (*)(const struct pollfd* pfd, SkSensorRW* rw);

class SkWorld;

// The limit the loop's traces of this sensor pass: its owner's mark while
// the peer is a stranger, else that of the event being served (none
// outside a stranger's event).
template <typename S>
ULogLimit* skTraceLimitOf(const S* s);

class SkWorld {
 public:
  // The first construction in the process becomes the world; later ones do nothing.
  SkWorld(int argc, char** argv);

  // ---- set-up and the loop ----
  // 1 on success, 0 when an array, a table or the epoll set cannot be made.
  // epollMaxFd > 0: epoll mode with a set for descriptors up to epollMaxFd
  // (select mode when the set is unusable).
  static int init(int useSignals, int pri0Size, int pri0Grow, int pri1Size, int pri1Grow, unsigned maxCbPerPass,
                  int useStandby, int measureSelTime, int epollMaxFd);
  // Poll mode: init's first eight arguments, a poll set for descriptors up
  // to maxFd and the interest notification (or nullptr). 0 when no poll set
  // can be made; 1 otherwise (in select mode when the set was unusable).
  static int initPoll(int useSignals, int pri0Size, int pri0Grow, int pri1Size, int pri1Grow, unsigned maxCbPerPass,
                      int useStandby, int measureSelTime, int maxFd, SkPollNotifyFn notify);
  // init and initPoll: the set-up with the given wait mode (nullptr: select).
  static int sInitMode(int useSignals, int pri0Size, int pri0Grow, int pri1Size, int pri1Grow, unsigned maxCbPerPass,
                       int useStandby, int measureSelTime, SkWaitMode* mode, int maxFd);
  // Select and epoll mode (poll mode too: each pass waits in poll()).
  static void sMainLoop();
  // The poll loop of poll mode; in another mode it runs sMainLoop.
  static void sMainLoopPoll();
  // Epoll mode waits at most this long per pass (default 0 s 1000 us), or
  // less when a timer is due sooner.
  static void sSetEpollWait(int seconds, int microseconds);
  // Before init: raises the descriptor limit (soft and hard) to maxFd and
  // switches the select sets to 20480 descriptors; below 1024 only a warning.
  static void sSetMaxFd(unsigned maxFd);
  static void sClose();
  static void sExit(int status);
  // The hook runs on every pass after the descriptor sets and the wait time
  // are made, just before the wait. What it changes takes effect only on the
  // next pass: a send from the hook that leaves output pending enables its
  // write sensor, but this wait does not watch for write readiness, so the
  // rest is written a pass later (after the wait ends for another reason,
  // such as a timer). Work that needs an immediate wait belongs in a timer.
  static void sSetPreWaitHook(SkWorldHook hook);

  // ---- steps of a pass ----
  static void sMakeSelTime(SkFdSet* rd, SkFdSet* wr, SkFdSet* ex, struct timeval* tv, int mode);
  // The same preparation that builds the sets in every wait mode, with its
  // own measurement count and sum; the loop does not use it.
  static void sMakeSelTimeSets(SkFdSet* rd, SkFdSet* wr, SkFdSet* ex, struct timeval* tv, int mode);
  static void sPrepareTimeout(struct timeval* tv);
  static void sCalcTimeout(struct timeval* tv);
  static void sMakeRdFdSet(SkFdSet* out, int mode);
  static void sMakeWrFdSet(SkFdSet* out, int mode);
  static void sMakeStFdSet(SkFdSet* out);
  static int sSelect(int nfds, SkFdSet* rd, SkFdSet* wr, SkFdSet* ex, struct timeval* tv);
  static void sHandleWaitError(SkFdSet* rd, SkFdSet* wr, SkFdSet* ex);
  static void selectError(SkFdSet* rd, SkFdSet* wr, SkFdSet* ex);
  static void sDispatch(SkFdSet* rd, SkFdSet* wr, SkFdSet* ex, struct timeval* tv, int n);
  static void sDispatchSelect(SkFdSet* rd, SkFdSet* wr, SkFdSet* ex, struct timeval* tv, int n);
  static void sDispatchTimers();
  // Steps of the poll loop: the timeout and the poll set's window in the
  // buffer (from index *count, at most capacity entries in all), then the
  // dispatch of a wait's n ready entries (the number of callbacks run).
  static void sMakePollFds(struct pollfd* buffer, int capacity, int* count, int* timeoutMs);
  static int sDispatchPoll(struct pollfd* buffer, int n);
  // After a failed poll or epoll wait: drops descriptors without sensors
  // and sensors without callbacks.
  static void pollError(SkSensorDevPoll* set);
  static void pollError(SkSensorPoll* set);
  static unsigned sDispatchWr(int pri, SkFdSet* wr, int n);
  static unsigned sDispatchRd(int pri, SkFdSet* rd, int n);
  static unsigned sDispatchRdBits(int pri, SkFdSet* rd, int n);
  static unsigned sDispatchSt(int pri, SkFdSet* rd, int n);

  // ---- sensor registry: each register call copies the sensor and returns
  // the stored copy (nullptr on failure); unregister takes the stored copy.
  static SkSensorRdFd* sRegisterRd(SkSensorRdFd* sensor);
  static void sUnregisterRd(SkSensorRdFd* stored);
  static SkSensorWrFd* sRegisterWr(SkSensorWrFd* sensor);
  static void sUnregisterWr(SkSensorWrFd* stored);
  static SkSensorTimer* sRegisterTimer(SkSensorTimer* sensor);
  static void sUnregisterTimer(SkSensorTimer* stored);
  static SkSensorStFd* sRegisterSt(SkSensorStFd* sensor);
  static void sUnregisterSt(SkSensorStFd* stored);
  // Moves a stand-by sensor to its other array; returns the new stored copy.
  static SkSensorStFd* sExchange(SkSensorStFd* stored);
  static SkSensorSig* sRegisterSig(SkSensorSig* sensor);
  static void sUnregisterSig(SkSensorSig* stored);
  // Block HUP, INT, ABRT, USR1, USR2, PIPE, ALRM, CHLD and IO (around
  // accept); they do not nest: 1 when the call changed the mask, else 0.
  static int sBlockSignals();
  static int sUnblockSignals();

  // ---- signal policy ----
  static void useDefaultSignalHandler(int sig);
  static void sOnSignal(int sig);
  static void sDoCleanUp(int sig);
  static void sDoIgnore(int sig);
  static void sMakeCore(int sig);
  // Copies the signal's name ("TERM", "UNKNOWN", at most 8 bytes) into buf.
  static void sGetSigName(int sig, char* buf);
  // Runs what the handlers recorded: signal sensors' callbacks, the clean-up
  // exit, the broken-pipe line. Called at the start of every pass.
  static void sServeSignals();

  // ---- state ----
  static SkWorld* sWorld;            // the first construction
  static struct timeval sEventTime;  // "now" of the pass
  static int sRunning;               // the loop runs while 1
  static unsigned sMaxCbPerPass;     // descriptor callbacks after which a pass ends
  static int sInvCount;              // invocation counter of trace lines
  // While the loop serves a sensor marked as a stranger's (SkSensor.h,
  // Traces), the limit its mark names: the runtime's traces written on
  // behalf of that event pass it (SK_TRACE). Null otherwise.
  static ULogLimit* sTraceLimit;

  static GenArray<SkSensorTimer>* sTimerArray;
  static GenArray<SkSensorRdFd>* sRdFdArray[2];
  static GenArray<SkSensorWrFd>* sWrFdArray[2];
  static GenArray<int>* sWrFdEnableArray[2];
  static GenArray<SkSensorStFd>* sStEnFdArray[2];
  static GenArray<SkSensorStFd>* sStDiFdArray[2];
  static GenArray<SkSensorSig>* sSigArray;

  static SkFdSet sRdFdSet, sWrFdSet, sStFdSet;  // master sets
  static int sRdMaxFd, sWrMaxFd, sStMaxFd;
  static int sRdChanged, sWrChanged, sStChanged;  // rebuild before the next pass
  static int sUseStFd;
  static int* sFdToRdId[2];  // per priority: descriptor -> read sensor's array id, -1 none
  static int sFdTableSize;
  static int sLargeFdSet;
  static SkSensorPoll* sSensorPoll;
  static SkSensorDevPoll* sSensorDevPoll;
  static struct timeval sEpollWait;
  static SkPollNotifyFn sPollNotify;
  static int sMeasureSelTime;
  static SkWorldHook sPreWaitHook;

  static volatile sig_atomic_t sSigCaught;
  static volatile sig_atomic_t sCaughtSigNo;
  static int sSigMask;  // bit n for each registered signal n below 32
  static int sSigBlocked;
  static sigset_t sSavedSigMask;

  // The wait mechanism in use (select unless a poll or epoll set is made).
  static SkWaitMode* sWaitMode;
  // The self-pipe the handlers write to; its read end is a read sensor of the loop.
  static int sSigPipe[2];
  static SkSensorRdFd* sSigPipeSensor;
  // Descriptors the select sets can serve (1024, or 20480 with large sets).
  static int sFdLimit();
};

template <typename S>
ULogLimit* skTraceLimitOf(const S* s) {
  ULogLimit* own = s != nullptr ? s->mTrace.now() : nullptr;
  return own != nullptr ? own : SkWorld::sTraceLimit;
}

// Serves one event under a limit: while it lives, SkWorld::sTraceLimit is
// that limit (null keeps the one in force), then the one before again.
class SkTraceScope {
 public:
  explicit SkTraceScope(ULogLimit* limit) : saved_(SkWorld::sTraceLimit) {
    if (limit != nullptr) SkWorld::sTraceLimit = limit;
  }
  ~SkTraceScope() { SkWorld::sTraceLimit = saved_; }
  SkTraceScope(const SkTraceScope&) = delete;
  SkTraceScope& operator=(const SkTraceScope&) = delete;

 private:
  ULogLimit* saved_;
};

// A trace of the runtime written on behalf of the event being served: a
// stranger's passes the limit of its mark (see SkWorld::sTraceLimit).
#define SK_TRACE(level, module, ...) ULOG_LIMIT(SkWorld::sTraceLimit, (level), (module), __VA_ARGS__)
