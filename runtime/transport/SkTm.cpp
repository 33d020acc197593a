// Delta-list timer tables (see SkTm.h).
#include "transport/SkTm.h"

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/ULog.h"
#include "world/SkSensor.h"
#include "world/SkWorld.h"

namespace {

constexpr int64_t kUsPerSec = 1000000;
// A catch-up longer than this runs every due timer once instead of once per
// missed tick.
constexpr int64_t kStepCatchUpLimitUs = 60 * kUsPerSec;
// Bound of one expiry run (callbacks that keep starting timers due at once).
constexpr uint64_t kMaxExpirySteps = 10000000;

struct SkTmService {
  int opened = 0;
  unsigned tick = 0;        // 10 ms steps
  SkTmTime tickLen = {0, 0};
  SkTmTable* tables = nullptr;
  SkSensorTimer* sensor = nullptr;
  struct timeval prevDue = {0, 0};
  struct timeval lastElapsed = {0, 0};
  uint32_t serial = 0;
  // A marked catch-up runs the missed ticks of each table in a row, inside
  // one call of the handler: the table it has reached (-1 outside), the
  // ticks still to run on that table, and the ticks of every later one.
  int catchUpTable = -1;
  int64_t catchUpLeft = 0;
  int64_t catchUpTicks = 0;
};
SkTmService gTm;

int64_t toUs(const SkTmTime& t) { return static_cast<int64_t>(t.sec) * kUsPerSec + t.usec; }
int64_t toUs(const struct timeval& t) { return static_cast<int64_t>(t.tv_sec) * kUsPerSec + t.tv_usec; }

SkTmTime fromUs(int64_t us) {
  int64_t s = us / kUsPerSec;
  int64_t u = us % kUsPerSec;
  if (u < 0) {
    u += kUsPerSec;
    s -= 1;
  }
  SkTmTime t;
  t.sec = static_cast<int32_t>(s);
  t.usec = static_cast<int32_t>(u);
  return t;
}

struct timeval tvFromUs(int64_t us) {
  int64_t s = us / kUsPerSec;
  int64_t u = us % kUsPerSec;
  if (u < 0) {
    u += kUsPerSec;
    s -= 1;
  }
  struct timeval t;
  t.tv_sec = static_cast<time_t>(s);
  t.tv_usec = static_cast<suseconds_t>(u);
  return t;
}

int64_t tickUs() { return toUs(gTm.tickLen); }

int addrInt(const void* p) { return static_cast<int>(reinterpret_cast<intptr_t>(p)); }

// ---- table storage ----

struct Stores {
  SkTmNode* nodes = nullptr;
  char** slots = nullptr;
  char* block = nullptr;
  uint8_t* used = nullptr;
};

void freeStores(Stores& s) {
  std::free(s.nodes);
  std::free(s.slots);
  std::free(s.block);
  std::free(s.used);
  s = Stores();
}

int allocStores(unsigned count, unsigned msgSize, Stores* out) {
  Stores s;
  size_t n = static_cast<size_t>(count) + 1;
  s.nodes = static_cast<SkTmNode*>(std::calloc(n, sizeof(SkTmNode)));
  s.slots = static_cast<char**>(std::calloc(n, sizeof(char*)));
  // One spare byte keeps the block non-empty for a message size of 0.
  s.block = static_cast<char*>(std::calloc(n * msgSize + 1, 1));
  s.used = static_cast<uint8_t*>(std::calloc(n, 1));
  if (!s.nodes || !s.slots || !s.block || !s.used) {
    freeStores(s);
    return 0;
  }
  for (size_t i = 0; i < n; i++) s.slots[i] = s.block + i * msgSize;
  ULOG(LOG_MIN, APP, "msgTbl addr0 %d addr1 %d diff %d", addrInt(s.slots[0]), addrInt(s.slots[1]),
       static_cast<int>(s.slots[1] - s.slots[0]));
  *out = s;
  return 1;
}

void fillTable(SkTmTable* t, const Stores& s, unsigned count, unsigned msgSize) {
  std::memset(t, 0, sizeof(*t));
  t->mInUse = 1;
  t->mNodes = s.nodes;
  t->mMsgSlots = s.slots;
  t->mUsed = s.used;
  t->mHint = 1;
  t->mCount = count;
  t->mMsgSize = msgSize;
}

void releaseTable(SkTmTable* t) {
  std::free(t->mNodes);
  if (t->mMsgSlots) std::free(t->mMsgSlots[0]);
  std::free(t->mMsgSlots);
  std::free(t->mUsed);
  std::memset(t, 0, sizeof(*t));
}

SkTmTable* findTable(const SkTmNode* handle, int* index = nullptr) {
  if (!gTm.opened || gTm.tables == nullptr || handle == nullptr) return nullptr;
  for (int i = 0; i < kSkTmTables; i++) {
    SkTmTable* t = &gTm.tables[i];
    if (t->mInUse && t->mNodes == handle) {
      if (index) *index = i;
      return t;
    }
  }
  return nullptr;
}

SkTmNode* findNode(SkTmTable* t, unsigned id) {
  if (!t->mUsed[id]) return nullptr;
  for (SkTmNode* n = t->mHead; n; n = n->mNext)
    if (n->mId == static_cast<int>(id)) return n;
  return nullptr;
}

int freeSlot(SkTmTable* t) {
  if (t->mCount == 0) return SK_TM_ERR_NOSLOT;
  uint32_t start = t->mHint;
  if (start < 1 || start > t->mCount) start = 1;
  uint32_t i = start;
  do {
    if (!t->mUsed[i]) {
      t->mHint = (i == t->mCount) ? 1 : i;
      return static_cast<int>(i);
    }
    i = (i == t->mCount) ? 1 : i + 1;
  } while (i != start);
  return SK_TM_ERR_NOSLOT;
}

// ---- the delta list ----

bool isDue(const SkTmNode* n) { return toUs(n->mDue) < tickUs(); }

void linkBefore(SkTmTable* t, SkTmNode* node, SkTmNode* at) {
  node->mNext = at;
  node->mPrev = at->mPrev;
  if (at->mPrev)
    at->mPrev->mNext = node;
  else
    t->mHead = node;
  at->mPrev = node;
}

void append(SkTmTable* t, SkTmNode* node) {
  node->mNext = nullptr;
  node->mPrev = t->mTail;
  if (t->mTail)
    t->mTail->mNext = node;
  else
    t->mHead = node;
  t->mTail = node;
}

// Inserts a node whose mDue holds its delay from the last tick; nodes due
// at the same time keep their insertion order.
void insertNode(SkTmTable* t, SkTmNode* node) {
  node->mNext = node->mPrev = nullptr;
  if (t->mTail == nullptr) {
    t->mHead = t->mTail = node;
    return;
  }
  int64_t d = toUs(node->mDue);
  for (SkTmNode* n = t->mHead; n; n = n->mNext) {
    int64_t nd = toUs(n->mDue);
    if (nd > d) {
      n->mDue = fromUs(nd - d);
      node->mDue = fromUs(d);
      linkBefore(t, node, n);
      return;
    }
    d -= nd;
  }
  node->mDue = fromUs(d);
  append(t, node);
}

void unlink(SkTmTable* t, SkTmNode* node) {
  if (node->mPrev)
    node->mPrev->mNext = node->mNext;
  else
    t->mHead = node->mNext;
  if (node->mNext)
    node->mNext->mPrev = node->mPrev;
  else
    t->mTail = node->mPrev;
  node->mNext = node->mPrev = nullptr;
}

// Removes a node (its delay passes to the node behind it) and frees its
// slot; returns the node that followed it.
SkTmNode* removeNode(SkTmTable* t, SkTmNode* node) {
  SkTmNode* next = node->mNext;
  if (next) next->mDue = fromUs(toUs(next->mDue) + toUs(node->mDue));
  unlink(t, node);
  int id = node->mId;
  if (id > 0 && static_cast<uint32_t>(id) <= t->mCount) {
    t->mUsed[id] = 0;
    uint32_t clear = t->mMsgSize < 4 ? t->mMsgSize : 4;
    std::memset(t->mMsgSlots[id], 0, clear);
  }
  std::memset(node, 0, sizeof(*node));
  if (t->mRunning > 0) t->mRunning--;
  return next;
}

int64_t absDelay(const SkTmTable* t, const SkTmNode* node) {
  int64_t sum = 0;
  for (const SkTmNode* n = t->mHead; n; n = n->mNext) {
    sum += toUs(n->mDue);
    if (n == node) break;
  }
  return sum;
}

void addToTod(SkTmNode* node, int64_t us) {
  if (node->mTodFlag) node->mTod = tvFromUs(toUs(node->mTod) + us);
}

// Re-arms a repeating node by `periods` intervals. In a regular tick the
// head keeps its remainder and leaves without passing it to the nodes behind
// it (they keep their cadence to the tick); in a catch-up (clean) and for a
// node elsewhere the node leaves the list with its delay passed on.
void rearm(SkTmTable* t, SkTmNode* node, int64_t periods, bool clean) {
  int64_t add = toUs(node->mInterval) * periods;
  int64_t d;
  if (node == t->mHead && !clean) {
    d = toUs(node->mDue) + add;
    unlink(t, node);
  } else {
    d = absDelay(t, node) + add;
    SkTmNode* next = node->mNext;
    if (next) next->mDue = fromUs(toUs(next->mDue) + toUs(node->mDue));
    unlink(t, node);
  }
  addToTod(node, add);
  node->mDue = fromUs(d);
  insertNode(t, node);
}

// Runs the due nodes of a table from its head. once: every node runs at
// most one callback in this call; a repeating node found due again skips
// the periods it missed.
void expire(SkTmTable* t, bool callbacks, bool once) {
  std::vector<uint32_t> ranSerial;
  if (once) ranSerial.assign(static_cast<size_t>(t->mCount) + 1, 0);
  SkTmNode* node = t->mHead;
  uint64_t steps = 0;
  while (node && isDue(node)) {
    if (++steps > kMaxExpirySteps) {
      ULOG(LOG_CRIT, APP, "timer : expiry stopped after %d steps", static_cast<int>(kMaxExpirySteps));
      break;
    }
    int id = node->mId;
    uint32_t serial = node->mSerial;
    if (once && ranSerial[id] == serial) {
      // Already run in this catch-up: skip the periods it missed.
      int64_t iv = toUs(node->mInterval);
      int64_t deficit = tickUs() - toUs(node->mDue);
      rearm(t, node, iv > 0 ? deficit / iv + 1 : 1, true);
      node = t->mHead;
      continue;
    }
    if (once) ranSerial[id] = serial;
    if (callbacks && node->mCallback) {
      int rc = node->mCallback(node->mUserValue, t->mMsgSlots[id], node->mMsgSize);
      // The callback may have cancelled its own timer (and a new timer may
      // have taken the slot): then this node is done with.
      if (node->mId != id || node->mSerial != serial) {
        node = t->mHead;
        continue;
      }
      if (rc == 0) node->mActCnt = 1;
    }
    if (node->mActCnt == 1) {
      removeNode(t, node);
      node = t->mHead;
      continue;
    }
    if (node->mActCnt != -1) node->mActCnt--;
    rearm(t, node, 1, once);
    node = t->mHead;
  }
}

void subtractFromHead(SkTmTable* t, int64_t us) {
  if (t->mHead) t->mHead->mDue = fromUs(toUs(t->mHead->mDue) - us);
}

// The ticks a table will still be advanced by for time that passed before
// the event time: after a stall the loop makes up the sensor's missed runs
// one per pass, and a marked catch-up runs them in a row. A timer started
// meanwhile would count them as its own and run early by up to the stall,
// so its first due time is lengthened by them: it counts from its start,
// while the timers that ran through the stall are caught up with.
int64_t ticksOwed(const SkTmTable* t) {
  int64_t owed = gTm.sensor ? gTm.sensor->mRunsOwed() : 0;
  // The first run of the handler only records the sensor's due time.
  if (owed > 0 && gTm.prevDue.tv_sec == 0) owed--;
  if (gTm.catchUpTable >= 0 && gTm.tables) {
    int i = static_cast<int>(t - gTm.tables);
    if (i == gTm.catchUpTable)
      owed += gTm.catchUpLeft;
    else if (i > gTm.catchUpTable)
      owed += gTm.catchUpTicks;
  }
  return owed;
}

// ---- starting ----

int unitToUs(int wait, unsigned unit, int64_t* out) {
  int64_t w = wait;
  switch (unit) {
    case SK_TM_MSEC: *out = w * 1000; return 1;
    case SK_TM_SEC: *out = w * kUsPerSec; return 1;
    case SK_TM_MIN: *out = w * 60 * kUsPerSec; return 1;
    case SK_TM_HOUR: *out = w * 3600 * kUsPerSec; return 1;
    case SK_TM_USEC: *out = w; return 1;
    default: return 0;
  }
}

// Time values keep 32-bit seconds: a longer wait is refused.
int waitFits(int wait, int64_t us) {
  if (us / kUsPerSec <= INT32_MAX / 2) return 1;
  ULOG(LOG_CRIT, APP, "Waiting Time Value(%d) is abnormal", wait);
  return 0;
}

// The delay from the event time to the next hour:min:sec of the local day
// (rounded to whole seconds), and that absolute time.
void timeOfDay(int hour, int min, int sec, SkTmTime* firstDue, struct timeval* tod) {
  struct timeval ev = SkWorld::sEventTime;
  time_t now = ev.tv_sec;
  struct tm lt;
  localtime_r(&now, &lt);
  lt.tm_hour = hour;
  lt.tm_min = min;
  lt.tm_sec = sec;
  time_t at = mktime(&lt);
  int64_t dSec = static_cast<int64_t>(at) - ev.tv_sec - 1;
  int64_t dUsec = kUsPerSec - ev.tv_usec;
  if (dSec < 0) dSec += 86400;
  int64_t delay = dSec * kUsPerSec + dUsec;
  *tod = tvFromUs(toUs(ev) + delay);
  SkTmTime d = fromUs(delay);
  if (d.usec > 500000) d.sec++;
  d.usec = 0;
  *firstDue = d;
}

int insertTimer(SkTmNode* handle, const SkTmTime& interval, const SkTmTime& firstDue, int todFlag,
                const struct timeval& tod, int actCnt, int userValue, const void* msg, int msgSize,
                SkTmCallback cb) {
  SkTmTable* t = findTable(handle);
  if (t == nullptr) {
    ULOG(LOG_CRIT, APP, "Timer Memory address(%d) is Invaild", addrInt(handle));
    return SK_TM_ERR_HANDLE;
  }
  if (t->mRunning >= t->mCount) {
    ULOG(LOG_CRIT, APP, "timer: Overflow Max number of Timer: Current Timer(%d) MaxNodes(%d)",
         static_cast<int>(t->mRunning), static_cast<int>(t->mCount));
    return SK_TM_ERR_OVERFLOW;
  }
  int slot = freeSlot(t);
  if (slot < 0) {
    ULOG(LOG_CRIT, APP, "timer : allocation fail ...");
    return SK_TM_ERR_NOSLOT;
  }
  if (static_cast<unsigned>(msgSize) > t->mMsgSize) {
    ULOG(LOG_CRIT, APP, "timer : msgSize(%d) is larger than MaxMsgSize(%d)", msgSize,
         static_cast<int>(t->mMsgSize));
    return SK_TM_ERR_MSGSIZE;
  }
  if (firstDue.sec == 0 && firstDue.usec == 0) {
    ULOG(LOG_CRIT, APP, "timer : duration time is zero");
    return SK_TM_ERR_ZERO;
  }
  // Traces of the event being served: a timer a stranger's connection
  // starts passes its limit.
  SK_TRACE(LOG_INFO, LIBSK, "DueTime Sec(%d) USec(%d)", firstDue.sec, firstDue.usec);
  SK_TRACE(LOG_INFO, LIBSK, "Interval Sec(%d) USec(%d)", interval.sec, interval.usec);
  SkTmNode* n = &t->mNodes[slot];
  std::memset(n, 0, sizeof(*n));
  n->mId = slot;
  n->mMsgSize = msgSize;
  n->mActCnt = actCnt;
  n->mInterval = interval;
  n->mUserValue = userValue;
  n->mDue = fromUs(toUs(firstDue) + ticksOwed(t) * tickUs());
  n->mTodFlag = todFlag;
  if (todFlag) {
    n->mTod = tod;
    SK_TRACE(LOG_INFO, LIBSK, "TodTime Sec(%d) USec(%d)", static_cast<int>(tod.tv_sec), static_cast<int>(tod.tv_usec));
  }
  n->mCallback = cb;
  n->mSerial = ++gTm.serial;
  if (msgSize > 0) {
    if (msg)
      std::memcpy(t->mMsgSlots[slot], msg, static_cast<size_t>(msgSize));
    else
      std::memset(t->mMsgSlots[slot], 0, static_cast<size_t>(msgSize));
  }
  t->mUsed[slot] = 1;
  t->mRunning++;
  insertNode(t, n);
  return slot;
}

}  // namespace

SkTmNode* skTmOpen(unsigned short firstTick, unsigned short tick, unsigned count, unsigned msgSize) {
  if (gTm.opened) {
    ULOG(LOG_MIN, APP, "SkTm Already Opened");
    return gTm.tables[0].mNodes;
  }
  if (tick > kSkTmMaxTick) {
    ULOG(LOG_MIN, APP, "error : max tickTime 300");
    return nullptr;
  }
  if (tick == 0) {
    // A tick of 0 would run the sensor on every pass and divide by zero.
    ULOG(LOG_MIN, APP, "error : tickTime 0");
    return nullptr;
  }
  Stores s;
  if (!allocStores(count, msgSize, &s)) {
    ULOG(LOG_CRIT, APP, "calloc fail");
    return nullptr;
  }
  SkTmTable* tables = static_cast<SkTmTable*>(std::calloc(kSkTmTables, sizeof(SkTmTable)));
  if (tables == nullptr) {
    freeStores(s);
    ULOG(LOG_CRIT, APP, "calloc fail");
    return nullptr;
  }
  gTm.tick = tick;
  fillTable(&tables[0], s, count, msgSize);
  ULOG(LOG_MIN, APP, "SkTmOpen Elem size %d Count %d", static_cast<int>(msgSize), static_cast<int>(count));
  SkSensorTimer base(skTmTickHandle, static_cast<uint32_t>(firstTick) * 10, static_cast<uint32_t>(tick) * 10, nullptr,
                     0, 3000, 3);
  SkSensorTimer* stored = SkWorld::sRegisterTimer(&base);
  if (stored == nullptr) {
    // The world logged why; without a tick the service cannot run.
    releaseTable(&tables[0]);
    std::free(tables);
    return nullptr;
  }
  gTm.tables = tables;
  gTm.sensor = stored;
  gTm.tickLen.sec = static_cast<int32_t>(tick / 100);
  gTm.tickLen.usec = static_cast<int32_t>((tick % 100) * 10000);
  gTm.prevDue = {0, 0};
  gTm.lastElapsed = {0, 0};
  gTm.opened = 1;
  return tables[0].mNodes;
}

SkTmNode* skTmAdd(unsigned count, int msgSize) {
  if (!gTm.opened) return nullptr;
  unsigned size = static_cast<unsigned>(msgSize);
  Stores s;
  if (!allocStores(count, size, &s)) return nullptr;
  for (int i = 1; i < kSkTmTables; i++) {
    SkTmTable* t = &gTm.tables[i];
    if (t->mInUse) continue;
    fillTable(t, s, count, size);
    ULOG(LOG_MIN, APP, "SkTmAdd Elem size %d Count %d", msgSize, static_cast<int>(count));
    return t->mNodes;
  }
  freeStores(s);
  return nullptr;
}

int skTmDel(SkTmNode* handle) {
  int idx = -1;
  SkTmTable* t = findTable(handle, &idx);
  if (t != nullptr && idx == 0) {
    ULOG(LOG_CRIT, APP, "This Timer Pointer is main pointer");
    return SK_TM_DEL_MAIN;
  }
  if (t == nullptr) {
    ULOG(LOG_CRIT, APP, "Timer Memory Pointer is Invaild");
    return SK_TM_DEL_NOTABLE;
  }
  releaseTable(t);
  return 1;
}

int skTmClose() {
  if (!gTm.opened) return SK_TM_CLOSE_NOTOPEN;
  if (gTm.sensor) SkWorld::sUnregisterTimer(gTm.sensor);
  gTm.sensor = nullptr;
  for (int i = 0; i < kSkTmTables; i++)
    if (gTm.tables[i].mInUse) releaseTable(&gTm.tables[i]);
  std::free(gTm.tables);
  gTm.tables = nullptr;
  gTm.opened = 0;
  gTm.prevDue = {0, 0};
  return 1;
}

int skTmStart(SkTmNode* handle, int wait, unsigned unit, int userValue, const void* msg, int msgSize,
              SkTmCallback cb) {
  if (wait <= 0) {
    ULOG(LOG_CRIT, APP, "Waiting Time Value(%d) is abnormal", wait);
    return SK_TM_ERR_VALUE;
  }
  int64_t us;
  if (!unitToUs(wait, unit, &us)) return SK_TM_ERR_START_UNIT;
  if (!waitFits(wait, us)) return SK_TM_ERR_VALUE;
  SkTmTime zero = {0, 0};
  struct timeval noTod = {0, 0};
  return insertTimer(handle, zero, fromUs(us), 0, noTod, 1, userValue, msg, msgSize, cb);
}

int skTmCycle(SkTmNode* handle, int wait, unsigned unit, int hhmmss, int actCnt, int userValue, const void* msg,
              int msgSize, SkTmCallback cb) {
  if (wait <= 0) {
    ULOG(LOG_CRIT, APP, "Waiting Time Value(%d) is abnormal", wait);
    return SK_TM_ERR_VALUE;
  }
  if (actCnt < 0) {
    ULOG(LOG_CRIT, APP, "actCnt Value(%d) is abnormal", actCnt);
    return SK_TM_ERR_VALUE;
  }
  int64_t us;
  if (!unitToUs(wait, unit, &us)) return SK_TM_ERR_CYCLE_UNIT;
  if (!waitFits(wait, us)) return SK_TM_ERR_VALUE;
  SkTmTime interval = fromUs(us);
  int cnt = actCnt == 0 ? -1 : actCnt;
  if (hhmmss == 0) {
    struct timeval noTod = {0, 0};
    return insertTimer(handle, interval, interval, 0, noTod, cnt, userValue, msg, msgSize, cb);
  }
  int hh = hhmmss / 10000, mm = hhmmss / 100 % 100, ss = hhmmss % 100;
  SkTmTime first;
  struct timeval tod;
  timeOfDay(hh, mm, ss, &first, &tod);
  ULOG(LOG_INFO, LIBSK, "Hour(%d) Min(%d) Sec(%d)", hh, mm, ss);
  return insertTimer(handle, interval, first, 1, tod, cnt, userValue, msg, msgSize, cb);
}

int skTmDaily(SkTmNode* handle, int hour, int min, int sec, int actCnt, int userValue, const void* msg, int msgSize,
              SkTmCallback cb) {
  if (actCnt < 0) {
    ULOG(LOG_CRIT, APP, "actCnt Value(%d) is abnormal", actCnt);
    return SK_TM_ERR_VALUE;
  }
  if (hour < 0 || hour > 23) return SK_TM_ERR_HOUR;
  if (min < 0 || min > 59) return SK_TM_ERR_MIN;
  if (sec < 0 || sec > 59) return SK_TM_ERR_SEC;
  SkTmTime first;
  struct timeval tod;
  timeOfDay(hour, min, sec, &first, &tod);
  SkTmTime interval = {24 * 3600, 0};
  int cnt = actCnt == 0 ? -1 : actCnt;
  return insertTimer(handle, interval, first, 1, tod, cnt, userValue, msg, msgSize, cb);
}

int skTmCancel(SkTmNode* handle, unsigned id) {
  SkTmTable* t = findTable(handle);
  if (t == nullptr) {
    ULOG(LOG_CRIT, APP, "Timer Memory Pointer is Invaild");
    return SK_TM_CANCEL_NOTABLE;
  }
  if (id == 0 || id > t->mCount) return SK_TM_CANCEL_RANGE;
  SkTmNode* n = findNode(t, id);
  if (n == nullptr) return SK_TM_CANCEL_NOTRUNNING;
  removeNode(t, n);
  return 1;
}

int skTmGetRemain(SkTmNode* handle, unsigned id) {
  SkTmTable* t = findTable(handle);
  if (t == nullptr) {
    ULOG(LOG_CRIT, APP, "Timer Memory Pointer is Invaild");
    return SK_TM_REMAIN_NOTABLE;
  }
  if (id == 0 || id > t->mCount) return SK_TM_REMAIN_RANGE;
  SkTmNode* n = findNode(t, id);
  if (n == nullptr) return SK_TM_REMAIN_NOTRUNNING;
  return fromUs(absDelay(t, n)).sec;
}

void skTmTickHandle(SkSensorTimer* sensor) {
  if (!gTm.opened || sensor == nullptr) return;
  if (gTm.prevDue.tv_sec == 0) {
    gTm.prevDue = sensor->mDueTv;
    return;
  }
  int64_t elapsedUs = toUs(sensor->mDueTv) - toUs(gTm.prevDue);
  gTm.prevDue = sensor->mDueTv;
  gTm.lastElapsed = tvFromUs(elapsedUs);
  int64_t mag = elapsedUs < 0 ? -elapsedUs : elapsedUs;
  int64_t d = mag / 10000;  // 10 ms steps
  if (d < static_cast<int64_t>(gTm.tick / 2)) {
    ULOG(LOG_INFO, LIBSK, "dismiss this tick due to tiny tick time");
    return;
  }
  int64_t tick = tickUs();
  int64_t n = d / gTm.tick;
  bool stepCatchUp = sensor->mTimeJump && elapsedUs > 0 && mag <= kStepCatchUpLimitUs;
  if (stepCatchUp) gTm.catchUpTicks = n;
  for (int i = 0; i < kSkTmTables && gTm.tables; i++) {
    SkTmTable* t = &gTm.tables[i];
    if (stepCatchUp) {
      gTm.catchUpTable = i;
      gTm.catchUpLeft = n;
    }
    if (!t->mInUse) continue;
    if (t->mHead == nullptr) {
      ULOG(LOG_INFO, LIBSK, "There is no any operating timer (tm %d)", i);
      continue;
    }
    if (!sensor->mTimeJump) {
      subtractFromHead(t, tick);
      expire(t, true, false);
      continue;
    }
    ULOG(LOG_INFO, LIBSK, "adjTimes(%d) now_next(%d)", static_cast<int>(n), static_cast<int>(sensor->mDueTv.tv_sec));
    if (elapsedUs > 0) {
      if (stepCatchUp) {
        for (int64_t k = 0; k < n && t->mHead; k++) {
          gTm.catchUpLeft = n - k - 1;
          subtractFromHead(t, tick);
          expire(t, true, false);
        }
        gTm.catchUpLeft = 0;
      } else {
        // A long pause: every timer that fell due runs once, late.
        subtractFromHead(t, n * tick);
        expire(t, true, true);
      }
    } else {
      SkTmNode* tod = t->mHead;
      while (tod && !tod->mTodFlag) tod = tod->mNext;
      if (tod) {
        ULOG(LOG_INFO, LIBSK, "pre dueTime(%d.%d)", tod->mDue.sec, tod->mDue.usec);
        tod->mDue = fromUs(toUs(tod->mDue) + n * tick);
        ULOG(LOG_INFO, LIBSK, "post dueTime(%d.%d)", tod->mDue.sec, tod->mDue.usec);
      }
    }
  }
  gTm.catchUpTable = -1;
}

SkSensorTimer* skTmSensor() { return gTm.opened ? gTm.sensor : nullptr; }

const SkTmTable* skTmTable(const SkTmNode* handle) { return findTable(handle); }
