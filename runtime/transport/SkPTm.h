// Periodic timers counted in whole units of one time base.
//
//   SkPTmEntity* tm = skPTmOpen(skPTmUnit10MSEC, 100, 0, 0, -1, -1, 0);
//   int id = skPTmSet(tm, 5, 0, myObj, nullptr, 0, onTick, nullptr); // every 50 ms
//   ...
//   int onTick(SkPTmInfo* info) { ...; return 1; }  // 0 ends the timer
//   skPTmCancel(tm, id, nullptr);
//
// One entity per time unit. All timers of an entity are driven by one timer
// sensor of the event loop whose period is the entity's resolution; it runs
// only while a timer of the entity is pending. Every distinct tick value has
// an element whose GenPool holds one payload per running timer; all payloads
// of a pool share one time-to-live, so a pool expires in insertion order and
// a step costs one pool step per tick value in use, whatever the number of
// timers. After a stall of the loop the sensor makes up the missed steps one
// per pass, so the timers that ran through the stall keep their time; a
// timer set meanwhile is held out of its pool until those steps have run,
// so that it counts from its set. So is a timer set by a callback of the
// entity's own run, until that run has served every pool: the run it was
// set in is none of its steps.
//
// A callback gets an SkPTmInfo; the record and the argument copy it points
// to are shared by all entities and valid only during the call. A callback
// may set and cancel timers of any entity; to cancel its own timer it passes
// the info it received. Everything runs on the event-loop thread.
#pragma once
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "containers/GenArray.h"
#include "containers/GenUId.h"

class GenPool;
class SkSensorTimer;
class SkPTmEntity;
class SkPTmEle;

enum SkPTmUnit : int32_t {
  skPTmUnit10MSEC = 0,
  skPTmUnit50MSEC = 1,
  skPTmUnit100MSEC = 2,
  skPTmUnitSEC = 3,
  skPTmUnitMIN = 4,
  skPTmUnit1MSEC = 5,
};

// Name of a unit ("10MSEC" ... "1MSEC"); other values give "invalid unit=%d"
// in one static buffer.
const char* skPTmUnitStr(SkPTmUnit unit);
// Unit length in ms (0 for an undefined unit, logged).
int skPTmUnitMs(SkPTmUnit unit);
// Sensor period in ms for a requested resolution (0: the unit's default);
// 0 when the unit refuses it.
int skPTmUnitResolution(SkPTmUnit unit, int resolution);
// Sensor periods per unit: unit length / resolution, 0 when the resolution
// exceeds the unit length.
uint32_t skPTmUnitDivisor(SkPTmUnit unit, int resolution);
// Unit length in 10 ms steps (1, 5, 10, 100, 6000); 0 for 1MSEC and others.
int skPTmUnitLen(SkPTmUnit unit);

constexpr int kSkPTmMaxArgSize = 1088;      // argument bytes a timer may carry
constexpr int kSkPTmMaxTick = 7200;         // ticks 1..7199
constexpr int kSkPTmTickArraySize = 100;
constexpr int kSkPTmTickArrayGrow = 100;
constexpr int kSkPTmDefaultMaxTm = 1024;
constexpr uint32_t kSkPTmFirstMs = 10;      // first sensor period after opening
constexpr uint32_t kSkPTmLateLimitMs = 3000;
constexpr uint32_t kSkPTmLateFactor = 3;

// The record a callback receives.
struct SkPTmInfo {
  SkPTmEle* mEle;
  uint32_t mTmID;
  int32_t mRepeatNum;  // runs left after this one; -1 endless
  void* mUserPtr;
  void* mArg;          // the copy of the argument bytes
  uint16_t mArgSize;
};

// Non-zero asks for the next run; 0 ends the timer.
using SkPTmCallback = int (*)(SkPTmInfo* info);

// A payload: one running timer in its tick's pool (host pointer size).
struct SkPTmPayload {
  SkPTmEntity* mEntity;
  SkPTmEle* mEle;
  int32_t mTmID;
  int32_t mRepeatNum;  // -1 endless
  SkPTmCallback mCallback;
  void* mUserPtr;
  uint32_t mArgSize;   // low 16 bits
  char mArg[kSkPTmMaxArgSize];
};
// Bytes of a payload ahead of its argument.
constexpr uint32_t kSkPTmPayloadHdrLen = static_cast<uint32_t>(offsetof(SkPTmPayload, mArg));

// A timer id's entry: its tick and the id of its payload in the tick's pool
// (0 while its callback runs, kSkPTmHeldPayloadId while it is held).
struct SkPTmUIDEntry {
  int32_t mTick;
  int32_t mPayloadId;
};
constexpr int32_t kSkPTmHeldPayloadId = -1;

// A timer set while the entity's sensor makes up the steps a stall of the
// loop missed. Those steps stand for time before the set, so the timer stays
// out of its pool until they have run and then counts from there. A timer
// set by a callback of the sensor's run waits out that run as well.
struct SkPTmHeld {
  int32_t mTmID;
  int32_t mTick;
  uint32_t mStepsLeft;  // sensor runs to wait out, 1 or more
  uint32_t mLen;        // payload bytes in use
  SkPTmPayload mPayload;
};

using SkPTmUID = GenUId<SkPTmUIDEntry>;
using SkPTmTickArray = GenArray<int>;
using SkPTmElePtrArray = GenArray<SkPTmEle*>;

// The element of one tick value.
class SkPTmEle {
 public:
  SkPTmEle(SkPTmEntity* entity, int tick, uint32_t divisor, int poolSize, int poolGrow, int holdNum, int poolHold);
  ~SkPTmEle();
  SkPTmEle(const SkPTmEle&) = delete;
  SkPTmEle& operator=(const SkPTmEle&) = delete;

  SkPTmEntity* mEntity;
  uint32_t mActive;  // 1 from creation
  int32_t mMaxTTL;   // tick * periods per unit: steps every payload lives
  int32_t mTickIdx;  // this tick's slot in mTickArray
  GenPool* mPool;
  uint32_t mValid;
  int32_t mTick;
};

// Operands of skPTmControl.
enum SkPTmCtlCmdNo : int32_t {
  skPTmCtlChangeUnit = 0,   // mArg[0]: the new unit
  skPTmCtlCreateTick = 1,   // mArg: tick, hold count, argument size, pool hold
  skPTmCtlDestroyTick = 2,  // mArg[0]: the tick
  skPTmCtlGetUnit = 3,      // mArg[0] receives the unit
};
struct SkPTmCtlCmd {
  int32_t mCmd;
  int32_t mArg[4];
};

class SkPTmEntity {
 public:
  SkPTmEntity(SkPTmUnit unit, int maxTm, int holdTm, int argSize, int uidGrow, int poolHold, int resolution);
  ~SkPTmEntity();
  SkPTmEntity(const SkPTmEntity&) = delete;
  SkPTmEntity& operator=(const SkPTmEntity&) = delete;

  // Control commands 1 and 2 (0 change unit is mChangeUnit).
  int mCreateTicks(const int32_t* ops);
  int mDestroyTick(int tick);
  int mChangeUnit(SkPTmUnit unit);
  // The element of a tick, or null.
  SkPTmEle* mFindEle(int tick) const;
  // Builds and files the element of a tick; null (logged) on failure.
  SkPTmEle* mAddEle(int tick, int poolSize, int poolGrow, int holdNum, int poolHold, bool fromControl);

  SkPTmUnit mUnit;
  int32_t mHoldTmNum;      // payloads one tick's pool is sized for
  int32_t mUidGrow;        // growth step of mTmUID
  int32_t mPoolGrowSize;   // bytes a tick's pool grows by
  int32_t mPoolHold;       // growth step of a pool's payload ids
  uint32_t mDivisor;       // sensor periods per unit
  int32_t mPoolSize;       // initial ring size of a tick's pool
  SkPTmUID* mTmUID;
  SkPTmTickArray* mTickArray;
  SkPTmElePtrArray* mPTmElePtrArray;
  SkPTmPayload* mPayload;  // where skPTmSet assembles a payload
  SkSensorTimer* mSensorTimer;
  uint32_t mValid;
  int32_t mMaxTm;
  int32_t mResolution;     // sensor period, ms
  uint16_t mPayloadSize;   // argument size + kSkPTmPayloadHdrLen
  std::vector<SkPTmHeld> mHeld;  // timers waiting out missed steps, in set order
  uint8_t mInRun = 0;            // 1 while the sensor's run serves the pools (callbacks run)
};

// maxTm 0: 1024; holdTm 0: maxTm; uidGrow -1: maxTm; poolHold -1: holdTm;
// resolution 0: the unit's default. Null (logged) on failure.
SkPTmEntity* skPTmOpen(SkPTmUnit unit, int maxTm, int holdTm, int argSize, int uidGrow, int poolHold,
                       int resolution);
// A timer of tick units, repeatNum runs (0: endless), with a copy of argSize
// bytes of arg. The timer id (1 or more), or 0 (logged). reserved: unused.
int skPTmSet(SkPTmEntity* entity, int tick, int repeatNum, void* userPtr, const void* arg, unsigned short argSize,
             SkPTmCallback cb, void* reserved);
// Stops a timer; info: the record of a callback cancelling its own timer.
int skPTmCancel(SkPTmEntity* entity, int tmID, SkPTmInfo* info);
// In a callback run by the loop: the time the sensor step that runs it was
// due, on the loop's clock (SkWorld::sEventTime's). The steps keep one
// schedule, each a resolution after the one before, also when the loop
// makes up missed steps after a stall; the schedule starts anew when the
// sensor starts (its first timer set), after a stall longer than the late
// limit (the step that ends it counts as due at its pass) and after the
// clock went back. The time a callback runs after this is its lateness.
// 1, or 0 for a record of no callback of an entity's run.
int skPTmStepDue(const SkPTmInfo* info, struct timeval* due);
int skPTmControl(SkPTmEntity* entity, SkPTmCtlCmd* cmd);
// The unit of an entity (what control command 3 reads); -1 for null.
SkPTmUnit skPTmEntityUnit(const SkPTmEntity* entity);
void skPTmClose(SkPTmEntity* entity);

// Sensor callback of every entity, expiry callback of every payload, and the
// growth notifications.
void skPTmUnitTickHandle(SkSensorTimer* sensor);
void skGenPoolTtlHandle(void* payload, unsigned short length, GenPool* pool);
void skPTmUIDGrowNotifyFn(SkPTmUID* uid, int oldCount);
void skPTmPoolGrowNotifyFn(GenPool* pool, int oldSize);
