// The sensor registry: the only way into the loop. Each register call copies
// the caller's sensor into the world's array of its kind, wires its
// descriptor into the wait mode and returns the stored copy; the unregister
// calls take the stored copy.
#include <signal.h>

#include <vector>

#include "containers/GenArray.h"
#include "containers/GenErr.h"
#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "world/SkWaitMode.h"
#include "world/SkWorld.h"

namespace {

// Holds one counter per timer array id, stepped each time a timer with that id is unregistered.
// Code that remembers an id together with its counter can later tell whether the slot was given up
// in between, even if a new timer has taken the same id since.
std::vector<uint32_t> gTimerGen;
int gSigUnregCount = 0;

void bumpTimerGen(int32_t id) {
  if (id < 0) return;
  // Growth leaves 64 spare entries, so id 100 on an empty vector makes it 164 long. New entries
  // start at 0, the value skTimerGen already gives for ids beyond the end, so growing is never
  // seen as a change.
  if (static_cast<size_t>(id) >= gTimerGen.size()) gTimerGen.resize(static_cast<size_t>(id) + 64, 0);
  gTimerGen[static_cast<size_t>(id)]++;
}

// Checks priority and descriptor before anything is stored.
bool fdSensorOk(const char* kind, int pri, int fd) {
  // The priority is used as an index into two-element arrays by the callers, so it has to be
  // checked before they pick an array.
  if (pri != 0 && pri != 1) {
    ULOG(LOG_CRIT, APP, "ERROR:%s pri(%d) Invalid", kind, pri);
    return false;
  }
  // The wait mode in use decides which descriptors it can serve; asking it first means a refusal
  // leaves nothing to take back.
  if (!SkWorld::sWaitMode->mFdOk(fd)) {
    ULOG(LOG_CRIT, APP, "ERROR:%s fd(%d) Out of Range(0,%d)", kind, fd, SkWorld::sFdLimit());
    return false;
  }
  return true;
}

const char* stName(GenArray<SkSensorStFd>* a, int pri) {
  return a == SkWorld::sStEnFdArray[pri] ? "sStEnFdArray" : "sStDiFdArray";
}

}  // namespace

// The result is only meaningful when compared with an earlier one for the same id. A 0 means that
// no unregister has been counted for the id, or that the id is negative.
uint32_t skTimerGen(int32_t arrId) {
  if (arrId < 0 || static_cast<size_t>(arrId) >= gTimerGen.size()) return 0;
  return gTimerGen[static_cast<size_t>(arrId)];
}

SkSensorRdFd* SkWorld::sRegisterRd(SkSensorRdFd* sensor) {
  if (!sensor) {
    ULOG(LOG_CRIT, APP, "ERROR:SkSensorRdFd sRegister Invalid NULL Input");
    return nullptr;
  }
  if (!fdSensorOk("SkSensorRdFd", sensor->mPri, sensor->mFd)) return nullptr;
  GenArray<SkSensorRdFd>* a = sRdFdArray[sensor->mPri];
  uint32_t idx = 0;
  SkSensorRdFd* copy = a ? a->mSet(sensor, nullptr, &idx) : nullptr;
  if (!copy) {
    ULOG(LOG_CRIT, APP, "ERROR:SkSensorRdFd[%x,%d] sRegister err(%s)", 0u, -1, a ? genErrBuff : "no array");
    return nullptr;
  }
  // The stored copy starts with whatever the caller's object held in these fields, so both are set
  // here, before mAddRd receives the copy. sUnregisterRd later finds the slot through mArrId
  // alone.
  copy->mArrId = static_cast<int32_t>(idx);
  copy->mSensorRW = nullptr;
  if (copy->mFd > sRdMaxFd) sRdMaxFd = copy->mFd;
  if (!sWaitMode->mAddRd(copy)) {
    a->mReset(idx);  // no copy is left behind
    return nullptr;
  }
  return copy;
}

void SkWorld::sUnregisterRd(SkSensorRdFd* stored) {
  if (!stored || stored->mPri > 1 || !sRdFdArray[stored->mPri]) {
    ULOG(LOG_CRIT, APP, "ERROR:SkSensorRdFd[%x,%d] sUnregister err(%s)", skAddr32(stored),
         stored ? stored->mArrId : -1, "Invalid Input");
    return;
  }
  // A negative id must be stopped before the cast, as -1 would turn into index 4294967295.
  int ok = stored->mArrId >= 0 && sRdFdArray[stored->mPri]->mReset(static_cast<uint32_t>(stored->mArrId));
  if (ok)
    ULOG_LIMIT(skTraceLimitOf(stored), LOG_INFO, LIBSK, "SkSensorRdFd[%x,%d] sUnregister", skAddr32(stored),
               stored->mArrId);
  else
    ULOG(LOG_CRIT, APP, "ERROR:SkSensorRdFd[%x,%d] sUnregister err(%s)", skAddr32(stored), stored->mArrId,
         genErrBuff);
  // The wait mode is told even when the slot could not be released, with ok carrying the outcome.
  // The stored copy is still read and written after mReset, so the array must keep the slot's
  // memory in place.
  sWaitMode->mDelRd(stored, ok);
  stored->mSensorRW = nullptr;
}

SkSensorWrFd* SkWorld::sRegisterWr(SkSensorWrFd* sensor) {
  if (!sensor) {
    ULOG(LOG_CRIT, APP, "ERROR:SkSensorWrFd sRegister Invalid NULL Input");
    return nullptr;
  }
  if (!fdSensorOk("SkSensorWrFd", sensor->mPri, sensor->mFd)) return nullptr;
  GenArray<SkSensorWrFd>* a = sWrFdArray[sensor->mPri];
  uint32_t idx = 0;
  SkSensorWrFd* copy = a ? a->mSet(sensor, nullptr, &idx) : nullptr;
  if (!copy) {
    ULOG(LOG_CRIT, APP, "ERROR:SkSensorWrFd[%x,%d] sRegister err(%s)", 0u, -1, a ? genErrBuff : "no array");
    return nullptr;
  }
  ULOG_LIMIT(skTraceLimitOf(copy), LOG_INFO, LIBSK, "SkSensorWrFd[%x,%d] sRegister", skAddr32(copy),
             static_cast<int>(idx));
  copy->mArrId = static_cast<int32_t>(idx);
  // A fresh copy has no enable index of its own, whatever the caller's object carried, and this
  // must be settled before mAddWr works on the copy.
  copy->mEnableIdx = -1;
  copy->mSensorRW = nullptr;
  if (copy->mFd > sWrMaxFd) sWrMaxFd = copy->mFd;
  if (!sWaitMode->mAddWr(copy)) {
    // Take the copy back out: a write bit without an entry would wake every pass.
    a->mReset(idx);
    // Asks for the write set to be rebuilt before the next pass, now that the array no longer
    // holds the refused copy.
    sWrChanged = 1;
    return nullptr;
  }
  return copy;
}

void SkWorld::sUnregisterWr(SkSensorWrFd* stored) {
  if (!stored || stored->mPri > 1 || !sWrFdArray[stored->mPri]) {
    ULOG(LOG_CRIT, APP, "ERROR:SkSensorWrFd[%x,%d] sUnregister err(%s)", skAddr32(stored),
         stored ? stored->mArrId : -1, "Invalid Input");
    return;
  }
  int ok = stored->mArrId >= 0 && sWrFdArray[stored->mPri]->mReset(static_cast<uint32_t>(stored->mArrId));
  if (ok) {
    ULOG_LIMIT(skTraceLimitOf(stored), LOG_INFO, LIBSK, "SkSensorWrFd[%x,%d] sUnregister", skAddr32(stored),
               stored->mArrId);
    sWrChanged = 1;
  } else {
    ULOG(LOG_CRIT, APP, "ERROR:SkSensorWrFd[%x,%d] sUnregister err(%s)", skAddr32(stored), stored->mArrId,
         genErrBuff);
  }
  sWaitMode->mDelWr(stored, ok);
  stored->mSensorRW = nullptr;
}

SkSensorTimer* SkWorld::sRegisterTimer(SkSensorTimer* sensor) {
  uint32_t idx = 0;
  // A timer has no descriptor, so storing it is the whole registration and the wait mode is not
  // involved.
  SkSensorTimer* copy = (sensor && sTimerArray) ? sTimerArray->mSet(sensor, nullptr, &idx) : nullptr;
  if (!copy) {
    ULOG(LOG_CRIT, APP, "ERROR:SkSensorTimer[%x,%d] sRegister err(%s)", 0u, -1,
         !sensor ? "Invalid NULL Input" : (sTimerArray ? genErrBuff : "no array"));
    return nullptr;
  }
  ULOG_LIMIT(skTraceLimitOf(copy), LOG_INFO, LIBSK, "SkSensorTimer[%x,%d] sRegister", skAddr32(copy),
             static_cast<int>(idx));
  copy->mArrId = static_cast<int32_t>(idx);
  return copy;
}

void SkWorld::sUnregisterTimer(SkSensorTimer* stored) {
  int ok = stored && sTimerArray && stored->mArrId >= 0 && sTimerArray->mReset(static_cast<uint32_t>(stored->mArrId));
  if (!ok) {
    ULOG(LOG_CRIT, APP, "ERROR:SkSensorTimer[%x,%d] sUnregister err(%s)", skAddr32(stored),
         stored ? stored->mArrId : -1, genErrBuff);
    return;
  }
  ULOG_LIMIT(skTraceLimitOf(stored), LOG_INFO, LIBSK, "SkSensorTimer[%x,%d] sUnregister", skAddr32(stored),
             stored->mArrId);
  // Reached only after the slot was really released, so a refused call leaves the counter alone. A
  // holder that noted 3 for this id now reads 4 and knows its timer is gone.
  bumpTimerGen(stored->mArrId);
}

SkSensorSig* SkWorld::sRegisterSig(SkSensorSig* sensor) {
  uint32_t idx = 0;
  SkSensorSig* copy = (sensor && sSigArray) ? sSigArray->mSet(sensor, nullptr, &idx) : nullptr;
  if (!copy) {
    ULOG(LOG_CRIT, APP, "ERROR:SkSensorSig[%x,%d] sRegister err(%s)", 0u, -1,
         !sensor ? "Invalid NULL Input" : (sSigArray ? genErrBuff : "no array"));
    return nullptr;
  }
  copy->mArrId = static_cast<int32_t>(idx);
  ULOG(LOG_INFO, LIBSK, "SkSensorSig[%x,%d] sRegister", skAddr32(copy), copy->mArrId);
  unsigned mask = 0;
  // Mask and handlers are made anew from all used slots, not just for the new sensor. Each
  // registration therefore also puts sOnSignal back for signals registered earlier, replacing a
  // handler that useDefaultSignalHandler may have installed for them meanwhile.
  for (uint32_t i = 0; i < sSigArray->mGetScanEnd(); i++) {
    if (!sSigArray->mIsUsed(i)) continue;
    int sig = sSigArray->mSlot(i)->element.mSigNo;
    // Sensors for signals 10 and 12 give 1024 + 4096 = 5120. Signals from 32 up have no bit in the
    // mask but still get the handler below, up to 64, the highest number recordSignal keeps a
    // record for.
    if (sig < 32) mask |= 1u << sig;
    if (sig >= 1 && sig <= 64) signal(sig, SkWorld::sOnSignal);
  }
  sSigMask = static_cast<int>(mask);
  return copy;
}

void SkWorld::sUnregisterSig(SkSensorSig* stored) {
  // Counts every call, failed ones included; the number only serves the trace lines.
  gSigUnregCount++;
  int ok = stored && sSigArray && stored->mArrId >= 0 && sSigArray->mReset(static_cast<uint32_t>(stored->mArrId));
  if (ok)
    ULOG(LOG_INFO, LIBSK, "SkSensorSig sUnregister %d invoked", gSigUnregCount);
  else
    ULOG(LOG_CRIT, APP, "ERROR:SkSensorSig sUnregister %d invoked err(%s)", gSigUnregCount, genErrBuff);
}

SkSensorStFd* SkWorld::sRegisterSt(SkSensorStFd* sensor) {
  if (!sensor) {
    ULOG(LOG_CRIT, APP, "ERROR:SkSensorStFd sRegister Invalid NULL Input");
    return nullptr;
  }
  if (!fdSensorOk("SkSensorStFd", sensor->mPri, sensor->mFd)) return nullptr;
  // Only the select loop serves stand-by sensors: elsewhere one would be
  // kept and never run.
  if (sWaitMode != skWaitSelect()) {
    ULOG(LOG_MIN, APP, "<SkWorld::sRegisterSt> stand-by sensors are not served in %s mode. fd(%d)", sWaitMode->mName(),
         sensor->mFd);
    return nullptr;
  }
  int p = sensor->mPri;
  // isEnable chooses the array here and is used again by sUnregisterSt and sExchange to find the
  // sensor. Changing it by hand on a stored copy would send them to the wrong array; sExchange is
  // the way to switch it.
  GenArray<SkSensorStFd>* a = sensor->isEnable ? sStEnFdArray[p] : sStDiFdArray[p];
  if (!a) {
    ULOG(LOG_MIN, APP, "Invalid NULL stFdArray[%d] isEnable(%d)", p, sensor->isEnable);
    return nullptr;
  }
  uint32_t idx = 0;
  SkSensorStFd* copy = a->mSet(sensor, nullptr, &idx);
  if (!copy) {
    ULOG(LOG_CRIT, APP, "ERROR:SkSensorStFd[%x,%d] sRegister err(%s)", 0u, -1, genErrBuff);
    return nullptr;
  }
  ULOG_LIMIT(skTraceLimitOf(copy), LOG_INFO, LIBSK, "SkSensorStFd[%x,%d] sRegister", skAddr32(copy),
             static_cast<int>(idx));
  copy->mArrId = static_cast<int32_t>(idx);
  // Only a sensor of the enabled array is watched: a listening descriptor
  // in the read set that nothing serves would wake every pass. Its
  // descriptor raises the highest one the wait covers: a bit beyond it
  // would be neither waited on nor cleared by select.
  if (copy->isEnable) {
    skFdSet(copy->mFd, &sStFdSet);
    skFdSet(copy->mFd, &sRdFdSet);
    if (copy->mFd > sStMaxFd) sStMaxFd = copy->mFd;
  }
  return copy;
}

void SkWorld::sUnregisterSt(SkSensorStFd* stored) {
  if (!stored || stored->mPri > 1) {
    ULOG(LOG_CRIT, APP, "ERROR:SkSensorStFd[%x,%d] sUnregister err(%s)", skAddr32(stored),
         stored ? stored->mArrId : -1, "Invalid Input");
    return;
  }
  int p = stored->mPri;
  bool en = stored->isEnable != 0;
  // The set is indexed by descriptor, 70 being bit 6 of word 2, so a value outside the limit must
  // not reach skFdClr. A disabled sensor has no bits to clear.
  if (en && stored->mFd >= 0 && stored->mFd < sFdLimit()) {
    skFdClr(stored->mFd, &sStFdSet);
    skFdClr(stored->mFd, &sRdFdSet);
  }
  GenArray<SkSensorStFd>* a = en ? sStEnFdArray[p] : sStDiFdArray[p];
  int ok = a && stored->mArrId >= 0 && a->mReset(static_cast<uint32_t>(stored->mArrId));
  if (ok) {
    ULOG_LIMIT(skTraceLimitOf(stored), LOG_INFO, LIBSK, "SkSensorStFd[%x,%d] sUnregister", skAddr32(stored),
               stored->mArrId);
    // Clearing the bit changed the read set directly, so a rebuild before the next pass brings it
    // back in line with the registered sensors.
    if (en) sRdChanged = 1;
  } else {
    ULOG(LOG_CRIT, APP, "ERROR:SkSensorStFd[%x,%d] sUnregister err(%s)", skAddr32(stored), stored->mArrId,
         a ? genErrBuff : "no array");
  }
}

// Works in two steps: copy into the other array, then release the old slot. If the copy fails, the
// sensor stays where it was and the old pointer remains the one to use; on success the caller must
// go over to the returned pointer.
SkSensorStFd* SkWorld::sExchange(SkSensorStFd* stored) {
  if (!stored) {
    ULOG(LOG_MIN, APP, "Invalid NULL Input for SkWorld::sExchange()");
    return nullptr;
  }
  int p = stored->mPri;
  if (p != 0 && p != 1) {
    ULOG(LOG_MIN, APP, "sensor pri(%d) Invalid", p);
    return nullptr;
  }
  GenArray<SkSensorStFd>* src = stored->isEnable ? sStEnFdArray[p] : sStDiFdArray[p];
  GenArray<SkSensorStFd>* dst = stored->isEnable ? sStDiFdArray[p] : sStEnFdArray[p];
  if (!src || !dst || stored->mArrId < 0) {
    ULOG(LOG_MIN, APP, "Invalid NULL stFdArray[%d] isEnable(%d)", p, stored->isEnable);
    return nullptr;
  }
  uint32_t id = static_cast<uint32_t>(stored->mArrId);
  // The copy goes to the same index in the other array, so the mArrId it carries over stays right
  // without being set again.
  SkSensorStFd* copy = dst->mISet(stored, id, nullptr, 0);
  if (!copy) {
    ULOG(LOG_MIN, APP, "%s[%d]->mISet(%d) Fail. err(%s)", stName(dst, p), p, static_cast<int>(id), genErrBuff);
    return nullptr;
  }
  ULOG_LIMIT(skTraceLimitOf(copy), LOG_INFO, LIBSK, "%s[%d]->mISet(%d) OK. hold(%d) max(%d)", stName(dst, p), p,
             static_cast<int>(id), dst->mGetHoldNum(), static_cast<int>(dst->mGetScanEnd()));
  if (!src->mReset(id)) {
    ULOG(LOG_MIN, APP, "srcFdArray->mReset(%d) Fail. err(%s)", static_cast<int>(id), genErrBuff);
    dst->mReset(id);  // the sensor is not left in both arrays
    return nullptr;
  }
  ULOG_LIMIT(skTraceLimitOf(copy), LOG_INFO, LIBSK, "%s[%d]->mReset(%d) OK. hold(%d) max(%d)", stName(src, p), p,
             static_cast<int>(id), src->mGetHoldNum(), static_cast<int>(src->mGetScanEnd()));
  bool fdOk = copy->mFd >= 0 && copy->mFd < sFdLimit();
  // The direction is read from dst because copy->isEnable still holds the old state at this point;
  // it is switched only inside the branches.
  if (dst == sStEnFdArray[p]) {
    copy->isEnable = 1;
    if (fdOk) {
      skFdSet(copy->mFd, &sRdFdSet);
      skFdSet(copy->mFd, &sStFdSet);
      if (copy->mFd > sStMaxFd) sStMaxFd = copy->mFd;
    }
  } else {
    copy->isEnable = 0;
    if (fdOk) {
      skFdClr(copy->mFd, &sRdFdSet);
      skFdClr(copy->mFd, &sStFdSet);
    }
  }
  return copy;
}

namespace {
// SIGTERM is not in the list, so its handler can still record a termination request during a
// blocked stretch, while HUP and INT wait until the mask is restored.
sigset_t blockedSet() {
  sigset_t set;
  sigemptyset(&set);
  const int sigs[] = {SIGHUP, SIGINT, SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGCHLD, SIGIO};
  for (int s : sigs) sigaddset(&set, s);
  return set;
}
}  // namespace

int SkWorld::sBlockSignals() {
  // A second block would save the already blocked mask over the original one, and the unblock
  // would then restore the blocked state. A caller that got 0 did not set the block and should
  // leave the unblocking to the one that got 1.
  if (sSigBlocked == 1) return 0;
  sigset_t set = blockedSet();
  sigprocmask(SIG_BLOCK, &set, &sSavedSigMask);
  sSigBlocked = 1;
  return 1;
}

int SkWorld::sUnblockSignals() {
  if (sSigBlocked == 0) return 0;
  // Restoring the saved mask, rather than unblocking the listed signals, keeps a signal blocked if
  // it was so before sBlockSignals. Signals that arrived meanwhile become deliverable here.
  sigprocmask(SIG_SETMASK, &sSavedSigMask, nullptr);
  sSigBlocked = 0;
  return 1;
}
