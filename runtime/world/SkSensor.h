// The sensors that the event world serves: signal, timer, read, write and
// stand-by descriptor sensors.
//
// A sensor is a plain record: an owner builds one as a local value, hands it
// to the matching SkWorld::sRegister... call, and from then on works on the
// stored copy that the call returns (every callback receives that copy).
// The records are copied byte for byte, so they have no virtual members and
// no destructors.
//
// Traces. The loop's information-level traces of a sensor (its dispatch,
// its registering and unregistering) are written as the log level says,
// unless its owner marks the descriptor as a stranger's (mTrace): one that
// any host or local user may cause events on, such as a listener, or a
// connection whose peer the owner does not trust yet. Those traces pass the
// mark's limit (a site's, log/ULogLimit.h), and so do the runtime's traces
// written while the loop serves such a sensor (SkWorld::sTraceLimit: the
// sensors and timers registered, the socket options set on its behalf), so
// that a flood of strangers' connections writes a burst and a count, not a
// dozen lines a connection.
#pragma once
#include <sys/time.h>

#include <cstdint>
#include <type_traits>

class ULogLimit;
class SkSensorSig;
class SkSensorTimer;
class SkSensorRdFd;
class SkSensorWrFd;
class SkSensorStFd;
struct SkSensorRW;

using SkSensorSigFn = void (*)(SkSensorSig* sensor);
using SkSensorTimerFn = void (*)(SkSensorTimer* sensor);
using SkSensorRdFn = void (*)(SkSensorRdFd* sensor);
using SkSensorWrFn = void (*)(SkSensorWrFd* sensor);
using SkSensorStFn = void (*)(SkSensorStFd* sensor);

// The owner's mark on a sensor's traces (see Traces above); all null (the
// default) is the owner's own descriptor.
struct SkTraceMark {
  ULogLimit* limit;        // the site the traces of a stranger's pass; null: none
  const uint8_t* trusted;  // the owner's byte that turns non-zero once it trusts the
                           // peer (a link bound); null: never. Valid while registered.

  // The limit the sensor's traces pass now: the site while the peer is a
  // stranger, else null.
  ULogLimit* now() const { return limit != nullptr && !(trusted != nullptr && *trusted != 0) ? limit : nullptr; }
};

// A signal sensor: its callback runs from the loop, on the pass after the
// signal arrived (the handler itself only records the signal).
class SkSensorSig {
 public:
  SkSensorSig(SkSensorSigFn callback = nullptr, int sigNo = 0, intptr_t userPtr = 0);

  int32_t mArrId;           // index of the stored copy in SkWorld::sSigArray
  SkSensorSigFn mCallback;  // run when the signal arrived
  uint8_t mSigNo;           // the signal number
  intptr_t mUserPtr;        // the owner's word
};

// A timer sensor: due mFirstMs after the event time at construction, then
// every mReloadMs; mRepeat runs (0 = endless).
class SkSensorTimer {
 public:
  SkSensorTimer(SkSensorTimerFn callback = nullptr, uint32_t firstMs = 100, uint32_t reloadMs = 100,
                void* userPtr = nullptr, uint32_t repeat = 0, uint32_t lateLimitMs = 3000, uint32_t factor = 3);

  // Arms the timer one reload period after the event time.
  void mEnable();
  // Stops serving the timer (it stays registered).
  void mDisable();
  // New reload period, re-armed from the event time (mEnabled untouched).
  void mSetReload(uint32_t ms);
  // The runs the loop still owes for time up to the event time: 0 while the
  // timer is not due; after a stall shorter than the late limit, the missed
  // periods that the loop makes up one per pass. A service that counts its
  // time in these runs adds them to a wait it starts now, so that the wait
  // counts from now.
  uint32_t mRunsOwed() const;

  int32_t mArrId;             // index of the stored copy in SkWorld::sTimerArray
  SkSensorTimerFn mCallback;  // run when due
  uint32_t mFirstMs;          // first period, ms
  uint32_t mReloadMs;         // reload period, ms
  uint32_t mRepeat;           // number of runs; 0 = endless
  uint32_t mRunsLeft;         // runs left of a counted timer
  void* mUserPtr;             // the owner's pointer
  struct timeval mReloadTv;   // the reload period
  struct timeval mDueTv;      // next due time (clock of SkWorld::sEventTime)
  uint8_t mTimeJump;          // 1 from a clock-went-back correction until the next callback has run
  uint8_t mEnabled;           // 1 while the timer runs
  uint32_t mLateLimitMs;      // a run later than this drops the missed periods
  struct timeval mLateTv;     // due further ahead than this: the clock went back
  uint32_t mFactor;           // least ratio of late limit to reload (mSetReload)
  uint8_t mFirstPending;      // 1 until the first run: the late window then covers mFirstMs
  SkTraceMark mTrace;         // the owner's mark on its traces (none by default)
};

// A read sensor: its callback runs when the descriptor is readable.
class SkSensorRdFd {
 public:
  SkSensorRdFd(SkSensorRdFn callback = nullptr, int fd = -1, int pri = 1, void* userPtr = nullptr,
               SkSensorRdFn cleanup = nullptr);

  // Start / stop reading interest (on the stored copy).
  void mEnable();
  void mDisable();

  int32_t mArrId;           // index of the stored copy in SkWorld::sRdFdArray[mPri]
  SkSensorRdFn mCallback;   // run when readable
  SkSensorRdFn mCleanup;    // run by the clean-up exit on a terminating signal, or none
  int32_t mFd;              // the descriptor
  uint8_t mPri;             // priority, 0 or 1
  uint8_t mEnabled;         // 1 while reading is wanted (select mode)
  void* mUserPtr;           // the owner's pointer
  SkSensorRW* mSensorRW;    // poll / epoll mode: the descriptor's record in the sensor set
  SkTraceMark mTrace;       // the owner's mark on its traces (none by default)
};

// A write sensor: its callback runs while the descriptor is writable and the
// sensor is enabled.
class SkSensorWrFd {
 public:
  SkSensorWrFd(SkSensorWrFn callback = nullptr, int fd = -1, int pri = 1, void* userPtr = nullptr,
               SkSensorWrFn cleanup = nullptr);

  // Start / stop writing interest (on the stored copy).
  void mEnable();
  void mDisable();

  int32_t mArrId;           // index of the stored copy in SkWorld::sWrFdArray[mPri]
  SkSensorWrFn mCallback;   // run when writable
  SkSensorWrFn mCleanup;    // as for the read sensor
  int32_t mFd;              // the descriptor
  int32_t mEnableIdx;       // entry in SkWorld::sWrFdEnableArray[mPri], -1 for none (select mode)
  uint8_t mPri;             // priority, 0 or 1
  uint8_t mEnabled;         // 1 while writing is wanted (select mode)
  void* mUserPtr;           // the owner's pointer
  SkSensorRW* mSensorRW;    // poll / epoll mode: the descriptor's record in the sensor set
  SkTraceMark mTrace;       // the owner's mark on its traces (none by default)
};

// A stand-by sensor on a listening descriptor. The owner sets isEnable on the
// local value before registering it: non-zero puts it in the enabled stand-by
// array of its priority, 0 in the disabled one.
class SkSensorStFd {
 public:
  SkSensorStFd(SkSensorStFn callback = nullptr, int fd = -1, int pri = 1, void* ownerConn = nullptr);

  // Mark the sensor served or not (the stand-by set is rebuilt next pass).
  void mEnable();
  void mDisable();

  int32_t mArrId;           // index of the stored copy in its stand-by array
  SkSensorStFn mCallback;   // run when the listening descriptor is readable
  int32_t mFd;              // the descriptor
  uint8_t mPri;             // priority, 0 or 1
  uint8_t mEnabled;         // 1 while the sensor is to be served
  int32_t isEnable;         // which array: non-zero enabled, 0 disabled
  void* mOwnerConn;         // the owning connection
  SkTraceMark mTrace;       // the owner's mark on its traces (none by default)
};

// The per-descriptor record of the poll and epoll sensor sets (both NULL by
// default). It has no destructor of its own: the slot arrays copy and clear
// their elements as bytes.
struct SkSensorRW {
  SkSensorRW() : mSensorRd(nullptr), mSensorWr(nullptr) {}

  SkSensorRdFd* mSensorRd;  // the descriptor's read sensor, or NULL
  SkSensorWrFd* mSensorWr;  // its write sensor, or NULL
};

// The world's arrays copy sensors byte for byte.
static_assert(std::is_trivially_copyable<SkTraceMark>::value, "SkTraceMark is copied byte for byte");
static_assert(std::is_trivially_copyable<SkSensorSig>::value, "SkSensorSig is copied byte for byte");
static_assert(std::is_trivially_copyable<SkSensorTimer>::value, "SkSensorTimer is copied byte for byte");
static_assert(std::is_trivially_copyable<SkSensorRdFd>::value, "SkSensorRdFd is copied byte for byte");
static_assert(std::is_trivially_copyable<SkSensorWrFd>::value, "SkSensorWrFd is copied byte for byte");
static_assert(std::is_trivially_copyable<SkSensorStFd>::value, "SkSensorStFd is copied byte for byte");
static_assert(std::is_trivially_copyable<SkSensorRW>::value, "SkSensorRW is copied byte for byte");
