// Delta-list timer tables: a process-wide timer service with wall-clock
// features, driven by one timer sensor of the event world at a fixed tick.
//
// Timers are counted in milliseconds, seconds, minutes, hours or
// microseconds, run once or repeatedly (a number of activations or endless),
// may be anchored to a time of day, and carry a copy of a message that is
// handed to their callback. They live in up to kSkTmTables tables; each table
// keeps its running timers in a doubly linked delta list (each node's due
// time is relative to the node before it) over fixed storage allocated once
// per table, so starting and cancelling allocate nothing.
//
//   SkTmNode* tm = skTmOpen(10, 10, 100, 1000);   // 100 ms tick
//   int id = skTmStart(tm, 5, SK_TM_SEC, 7, &word, sizeof word, onExpiry);
//   skTmCancel(tm, id);
//
// After a stall of the loop the missed ticks are made up, so the timers that
// ran through it keep their time; a timer started meanwhile first waits out
// the ticks still owed for time before its start, so it counts from there.
//
// A timer id is its slot number, 1 to the table's count. Everything runs on
// the event-loop thread; callbacks run inside the tick and may start and
// cancel timers, their own included.
#pragma once
#include <sys/time.h>

#include <cstdint>

class SkSensorTimer;

// Result 0 makes the current activation the last one. msg points at the
// timer's own copy of the message, valid until the timer is removed.
using SkTmCallback = int (*)(int userValue, void* msg, int msgSize);

// Wait units of skTmStart and skTmCycle.
enum SkTmUnit : unsigned {
  SK_TM_MSEC = 0,
  SK_TM_SEC = 1,
  SK_TM_MIN = 2,
  SK_TM_HOUR = 3,
  SK_TM_USEC = 5,
};

constexpr int kSkTmTables = 10;
constexpr unsigned kSkTmMaxTick = 300;  // in 10 ms steps

// Error codes of the insertion shared by skTmStart, skTmCycle and skTmDaily.
constexpr int SK_TM_ERR_HANDLE = -1;    // the handle names no table
constexpr int SK_TM_ERR_OVERFLOW = -2;  // every timer of the table runs
constexpr int SK_TM_ERR_NOSLOT = -3;    // no free slot found
constexpr int SK_TM_ERR_MSGSIZE = -4;   // message larger than the table's message size
constexpr int SK_TM_ERR_ZERO = -5;      // first due time of zero
// Refusals before the insertion.
constexpr int SK_TM_ERR_VALUE = -1;       // wait <= 0 or activation count < 0
constexpr int SK_TM_ERR_CYCLE_UNIT = -7;  // skTmCycle: unknown unit
constexpr int SK_TM_ERR_START_UNIT = -8;  // skTmStart: unknown unit
constexpr int SK_TM_ERR_HOUR = -2;        // skTmDaily: hour outside 0..23
constexpr int SK_TM_ERR_MIN = -3;         // skTmDaily: minute outside 0..59
constexpr int SK_TM_ERR_SEC = -4;         // skTmDaily: second outside 0..59
// skTmCancel.
constexpr int SK_TM_CANCEL_NOTABLE = -2;
constexpr int SK_TM_CANCEL_RANGE = -3;
constexpr int SK_TM_CANCEL_NOTRUNNING = -4;
// skTmGetRemain.
constexpr int SK_TM_REMAIN_NOTABLE = -1;
constexpr int SK_TM_REMAIN_RANGE = -2;
constexpr int SK_TM_REMAIN_NOTRUNNING = -3;
// skTmDel / skTmClose.
constexpr int SK_TM_DEL_MAIN = -1;
constexpr int SK_TM_DEL_NOTABLE = -2;
constexpr int SK_TM_CLOSE_NOTOPEN = -1;

// A time value with microseconds kept in 0..999999 (negative values have
// negative seconds).
struct SkTmTime {
  int32_t sec;
  int32_t usec;
};

// One timer slot.
struct SkTmNode {
  int mId;               // slot number, 0 while the slot is free
  int mUserValue;
  int mMsgSize;          // size of the stored message
  SkTmCallback mCallback;
  int mActCnt;           // activations left, -1 endless
  SkTmTime mInterval;
  SkTmTime mDue;         // relative to the node before, or to the last tick for the head
  int mTodFlag;          // anchored to a time of day
  struct timeval mTod;   // absolute time of the next run of a time-of-day timer
  uint32_t mSerial;      // changes with every start, so an expiry can tell a reused slot
  SkTmNode* mNext;
  SkTmNode* mPrev;
};

// One table. Slot 0 of the three stores is never used.
struct SkTmTable {
  uint32_t mInUse;
  SkTmNode* mHead;        // next to expire
  SkTmNode* mTail;
  SkTmNode* mNodes;       // count + 1 nodes; also the table's handle
  char** mMsgSlots;       // count + 1 pointers into one block of (count + 1) * msgSize bytes
  uint8_t* mUsed;         // count + 1 bytes: 1 while the slot holds a running timer
  uint32_t mHint;         // where the free-slot search starts
  uint32_t mRunning;
  uint32_t mCount;
  uint32_t mMsgSize;
};

// Opens the service (firstTick and tick in 10 ms steps, tick 1..300) with
// table 0 of count timers of at most msgSize bytes, and registers the tick
// sensor. Returns table 0's handle; a second open logs "SkTm Already Opened"
// and returns the same handle; null on a bad tick or a failed allocation.
SkTmNode* skTmOpen(unsigned short firstTick, unsigned short tick, unsigned count, unsigned msgSize);
// A further table (1 to 9), or null.
SkTmNode* skTmAdd(unsigned count, int msgSize);
// Frees a further table (its timers vanish without callbacks): 1, -1 for
// table 0, -2 for a handle that names no table.
int skTmDel(SkTmNode* handle);
// Unregisters the tick sensor and frees every table: 1, -1 when not open.
int skTmClose();

// A one-shot timer: id (1..count) or a negative code.
int skTmStart(SkTmNode* handle, int wait, unsigned unit, int userValue, const void* msg, int msgSize,
              SkTmCallback cb);
// A repeating timer with interval wait; actCnt 0 endless; hhmmss 0: first
// run one interval after the start, else at the next time of day hh:mm:ss.
int skTmCycle(SkTmNode* handle, int wait, unsigned unit, int hhmmss, int actCnt, int userValue, const void* msg,
              int msgSize, SkTmCallback cb);
// Runs at hour:min:sec every 24 hours, actCnt times (0 endless).
int skTmDaily(SkTmNode* handle, int hour, int min, int sec, int actCnt, int userValue, const void* msg, int msgSize,
              SkTmCallback cb);
// 1, or SK_TM_CANCEL_* codes.
int skTmCancel(SkTmNode* handle, unsigned id);
// Whole seconds until the timer is due (counted from the last tick), or
// SK_TM_REMAIN_* codes.
int skTmGetRemain(SkTmNode* handle, unsigned id);
// The tick sensor's callback.
void skTmTickHandle(SkSensorTimer* sensor);

// The registered tick sensor, null while the service is closed.
SkSensorTimer* skTmSensor();
// The table behind a handle, null when it names none.
const SkTmTable* skTmTable(const SkTmNode* handle);
