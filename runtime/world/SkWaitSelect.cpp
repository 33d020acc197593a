// The select mode of the world: master descriptor sets kept by the registry
// and the sensors' enable/disable members, rebuilt when flagged, copied into
// the pass's sets and handed to select().
#include <errno.h>
#include <sys/select.h>

#include <cstring>

#include "containers/GenArray.h"
#include "containers/GenErr.h"
#include "log/ULog.h"
#include "world/SkWaitMode.h"
#include "world/SkWorld.h"

namespace {

// Holds the waited-on descriptors as bits in master sets for read, write and stand-by sensors,
// each with its highest descriptor. Enabling a sensor sets its bit at once, while disabling only
// raises a changed flag, because another sensor may share the descriptor. The next mPrepare
// rebuilds flagged sets from the sensor arrays and copies them into the pass's sets, which
// select() then overwrites with the ready descriptors. Dispatch runs timers first and then the
// sensors by priority. After a failed wait, each descriptor is probed alone and its owners are
// called.
void copySet(SkFdSet* out, const SkFdSet* in, int mode) {
  // The sets are 4-byte words: 32 words are 128 bytes, 640 words are 2560. Mode 1 replaces the
  // target; any other mode adds to what it already holds.
  int bytes = skFdWords() * 4;
  if (mode == 1)
    std::memcpy(out->words, in->words, static_cast<size_t>(bytes));
  else
    skFdSetOr(out->words, in->words, bytes);
}

// Has no state of its own: sets, flags and tables are statics of SkWorld. A write sensor also
// remembers in mEnableIdx where its id sits in the enable array, with -1 for not entered.
class SkWaitSelect : public SkWaitMode {
 public:
  const char* mName() const override { return "select"; }

  // Within the sets and, once made, the descriptor tables (a limit raised
  // after init does not reach descriptors the tables cannot map).
  int mFdOk(int fd) const override {
    return fd >= 0 && fd < SkWorld::sFdLimit() && (!SkWorld::sFdToRdId[0] || fd < SkWorld::sFdTableSize);
  }

  int mAddRd(SkSensorRdFd* s) override {
    ULOG_LIMIT(skTraceLimitOf(s), LOG_INFO, LIBSK, "SkSensorRdFd[%x,%d] sRegister", skAddr32(s), s->mArrId);
    skFdSet(s->mFd, &SkWorld::sRdFdSet);
    // The table names one sensor per priority and descriptor, so a second sensor on the same
    // descriptor takes the entry over; mDelRd hands it back.
    if (SkWorld::sFdToRdId[s->mPri] && s->mFd < SkWorld::sFdTableSize) SkWorld::sFdToRdId[s->mPri][s->mFd] = s->mArrId;
    return 1;
  }

  void mDelRd(SkSensorRdFd* s, int released) override {
    if (!released) return;
    // The bit is not cleared here, because another sensor may read the same descriptor; the
    // rebuild decides.
    SkWorld::sRdChanged = 1;
    int* map = SkWorld::sFdToRdId[s->mPri];
    if (!map || s->mFd < 0 || s->mFd >= SkWorld::sFdTableSize) return;
    // The entry may belong to a sensor registered on the descriptor since:
    // it is only this sensor's to clear. When another sensor of the same
    // priority still reads the descriptor, the entry passes to it (the one
    // in the highest slot).
    if (map[s->mFd] != s->mArrId) return;
    map[s->mFd] = -1;
    GenArray<SkSensorRdFd>* a = SkWorld::sRdFdArray[s->mPri];
    // Runs from the top slot down; the test comes before the decrement, so the unsigned index
    // stops correctly at 0 and a null array gives no rounds. With scan end 5 it visits 4 to 0.
    for (uint32_t i = a ? a->mGetScanEnd() : 0; i-- > 0;) {
      if (static_cast<int32_t>(i) == s->mArrId || !a->mIsUsed(i) || a->mSlot(i)->element.mFd != s->mFd) continue;
      map[s->mFd] = static_cast<int>(i);
      break;
    }
  }

  // Sets the bit directly, so no rebuild is needed. A descriptor out of range is refused and
  // mEnabled stays as it was.
  void mEnableRd(SkSensorRdFd* s) override {
    if (!mFdOk(s->mFd)) {
      ULOG(LOG_CRIT, APP, "<SkSensorRdFd::mEnable> fd(%d) Out of Range(0,%d)", s->mFd, SkWorld::sFdLimit());
      return;
    }
    skFdSet(s->mFd, &SkWorld::sRdFdSet);
    if (s->mFd > SkWorld::sRdMaxFd) SkWorld::sRdMaxFd = s->mFd;
    s->mEnabled = 1;
  }

  // The bit stays in the master set until the next rebuild, which skips sensors with mEnabled 0.
  void mDisableRd(SkSensorRdFd* s) override {
    SkWorld::sRdChanged = 1;
    s->mEnabled = 0;
  }

  int mAddWr(SkSensorWrFd* s) override {
    skFdSet(s->mFd, &SkWorld::sWrFdSet);
    uint32_t idx = 0;
    // The enable array holds slot ids, not pointers, and the position returned is kept for removal
    // without a search.
    if (!SkWorld::sWrFdEnableArray[s->mPri] || !SkWorld::sWrFdEnableArray[s->mPri]->mSet(&s->mArrId, nullptr, &idx)) {
      ULOG(LOG_CRIT, APP, "ERROR:SkWorld::sWrFdEnableArray[%d]->mSet(%d)Fail. err(%s)", s->mPri, s->mArrId, genErrBuff);
      return 0;
    }
    s->mEnableIdx = static_cast<int32_t>(idx);
    return 1;
  }

  void mDelWr(SkSensorWrFd* s, int /*released*/) override {
    GenArray<int>* en = SkWorld::sWrFdEnableArray[s->mPri];
    if (s->mEnableIdx < 0 || !en) return;
    int* entry = nullptr;
    // The position is reset only if it still holds this sensor's id, so an entry since reused by
    // another sensor survives.
    if (en->mIsUsed(static_cast<uint32_t>(s->mEnableIdx)) && en->mFind(static_cast<uint32_t>(s->mEnableIdx), &entry) &&
        *entry == s->mArrId) {
      if (!en->mReset(static_cast<uint32_t>(s->mEnableIdx)))
        ULOG(LOG_CRIT, APP, "ERROR:sWrFdEnableArray[%d]->mReset(%d) Fail. err(%s)", s->mPri, s->mEnableIdx, genErrBuff);
    }
    s->mEnableIdx = -1;
  }

  void mEnableWr(SkSensorWrFd* s) override {
    if (!mFdOk(s->mFd)) {
      ULOG(LOG_CRIT, APP, "<SkSensorWrFd::mEnable> fd(%d) Out of Range(0,%d)", s->mFd, SkWorld::sFdLimit());
      return;
    }
    skFdSet(s->mFd, &SkWorld::sWrFdSet);
    if (s->mFd > SkWorld::sWrMaxFd) SkWorld::sWrMaxFd = s->mFd;
    s->mEnabled = 1;
    // Already entered: a second enable must not put the id in the array twice.
    if (s->mEnableIdx >= 0) return;
    uint32_t idx = 0;
    GenArray<int>* en = s->mPri < 2 ? SkWorld::sWrFdEnableArray[s->mPri] : nullptr;
    if (!en || !en->mSet(&s->mArrId, nullptr, &idx)) {
      ULOG(LOG_CRIT, APP, "ERROR:SkWorld::sWrFdEnableArray[%d]->mSet(%d) Fail. err(%s)", s->mPri, s->mArrId,
           genErrBuff);
      return;
    }
    s->mEnableIdx = static_cast<int32_t>(idx);
  }

  void mDisableWr(SkSensorWrFd* s) override {
    SkWorld::sWrChanged = 1;
    s->mEnabled = 0;
    if (s->mEnableIdx < 0) return;
    GenArray<int>* en = s->mPri < 2 ? SkWorld::sWrFdEnableArray[s->mPri] : nullptr;
    if (en && en->mReset(static_cast<uint32_t>(s->mEnableIdx))) {
      // Back to -1, so that the next enable enters the id again.
      s->mEnableIdx = -1;
      return;
    }
    ULOG(LOG_CRIT, APP, "ERROR:sWrFdEnableArray[%d]->mReset(%d) Fail. err(%s)", s->mPri, s->mEnableIdx, genErrBuff);
  }

  void mPrepare(SkFdSet* rd, SkFdSet* wr, SkFdSet* /*ex*/, int mode) override {
    // The read master set holds the stand-by descriptors too: a changed
    // stand-by set is rebuilt first and the read set after it, so that a
    // stand-by sensor disabled or moved out is no longer waited on.
    if (SkWorld::sUseStFd && SkWorld::sStChanged) {
      SkWorld::sMakeStFdSet(rd);
      SkWorld::sRdChanged = 1;
    }
    SkWorld::sMakeRdFdSet(rd, mode);
    SkWorld::sMakeWrFdSet(wr, mode);
    // Merged last, because the read copy may have replaced the whole of rd, including bits put
    // there by the earlier stand-by call.
    if (SkWorld::sUseStFd) SkWorld::sMakeStFdSet(rd);
  }

  // select() overwrites its sets with the result, which is why the pass gets copies and not the
  // masters. The words are handed over as fd_set bits, and nfds bounds how many of them are
  // examined.
  int mWait(int nfds, SkFdSet* rd, SkFdSet* wr, SkFdSet* ex, struct timeval* tv) override {
    return select(nfds, reinterpret_cast<fd_set*>(rd->words), reinterpret_cast<fd_set*>(wr->words),
                  reinterpret_cast<fd_set*>(ex->words), tv);
  }

  void mDispatch(SkFdSet* rd, SkFdSet* wr, SkFdSet* ex, struct timeval* tv, int n) override {
    SkWorld::sDispatchSelect(rd, wr, ex, tv, n);
  }

  void mWaitError(SkFdSet* rd, SkFdSet* wr, SkFdSet* ex) override { SkWorld::selectError(rd, wr, ex); }
};

SkWaitSelect gSelect;

// Probes one descriptor alone, without waiting: 0 when select refuses it.
int probeFd(int fd, bool forWrite) {
  // Reused between calls, so it must be cleared each time: select() leaves the last result in it.
  static SkFdSet probe;
  skFdZero(&probe);
  skFdSet(fd, &probe);
  struct timeval zero = {0, 0};
  fd_set* set = reinterpret_cast<fd_set*>(probe.words);
  // The first argument is one above the highest descriptor, and the zero timeout makes the call
  // return at once. A result of 0 means accepted but not ready, which counts as good.
  int r = forWrite ? select(fd + 1, nullptr, set, nullptr, &zero) : select(fd + 1, set, nullptr, nullptr, &zero);
  return r >= 0;
}

}  // namespace

SkWaitMode* skWaitSelect() { return &gSelect; }

// Rebuilds the read master set when flagged, then passes it to out. A sensor that is disabled or
// outside the limit is skipped, and sRdMaxFd is -1 when none is left.
void SkWorld::sMakeRdFdSet(SkFdSet* out, int mode) {
  if (sRdChanged) {
    sRdChanged = 0;
    sRdMaxFd = -1;
    skFdZero(&sRdFdSet);
    for (int p = 0; p < 2; p++) {
      GenArray<SkSensorRdFd>* a = sRdFdArray[p];
      if (!a) continue;
      for (uint32_t i = 0; i < a->mGetScanEnd(); i++) {
        if (!a->mIsUsed(i)) continue;
        SkSensorRdFd* s = &a->mSlot(i)->element;
        if (!s->mEnabled || s->mFd < 0 || s->mFd >= sFdLimit()) continue;
        skFdSet(s->mFd, &sRdFdSet);
        if (s->mFd > sRdMaxFd) sRdMaxFd = s->mFd;
      }
    }
    // Stand-by bits are kept in the read master too, so sStFdSet must be up to date before this.
    // Their highest descriptor stays in sStMaxFd and does not raise sRdMaxFd.
    if (sUseStFd) skFdSetOr(sRdFdSet.words, sStFdSet.words, skFdWords() * 4);
    // A rebuild ignores mode and replaces out, so bits of removed sensors cannot survive in it.
    copySet(out, &sRdFdSet, 1);
    return;
  }
  copySet(out, &sRdFdSet, mode);
}

void SkWorld::sMakeWrFdSet(SkFdSet* out, int mode) {
  if (sWrChanged) {
    sWrChanged = 0;
    sWrMaxFd = -1;
    skFdZero(&sWrFdSet);
    for (int p = 0; p < 2; p++) {
      GenArray<int>* en = sWrFdEnableArray[p];
      GenArray<SkSensorWrFd>* a = sWrFdArray[p];
      if (!en || !a) continue;
      // Walks the enable array instead of the sensor slots, so a disabled write sensor is not
      // visited.
      for (uint32_t i = 0; i < en->mGetScanEnd(); i++) {
        if (!en->mIsUsed(i)) continue;
        int id = en->mSlot(i)->element;
        // The id may name a slot that has been released in the meantime.
        if (id < 0 || !a->mIsUsed(static_cast<uint32_t>(id))) continue;
        SkSensorWrFd* s = &a->mSlot(static_cast<uint32_t>(id))->element;
        if (!s->mEnabled || s->mFd < 0 || s->mFd >= sFdLimit()) continue;
        skFdSet(s->mFd, &sWrFdSet);
        if (s->mFd > sWrMaxFd) sWrMaxFd = s->mFd;
      }
    }
    copySet(out, &sWrFdSet, 1);
    return;
  }
  copySet(out, &sWrFdSet, mode);
}

void SkWorld::sMakeStFdSet(SkFdSet* out) {
  if (sStChanged) {
    sStChanged = 0;
    sStMaxFd = -1;
    skFdZero(&sStFdSet);
    for (int p = 0; p < 2; p++) {
      GenArray<SkSensorStFd>* a = sStEnFdArray[p];
      if (!a) continue;
      for (uint32_t i = 0; i < a->mGetScanEnd(); i++) {
        if (!a->mIsUsed(i)) continue;
        SkSensorStFd* s = &a->mSlot(i)->element;
        if (!s->mEnabled || s->mFd < 0 || s->mFd >= sFdLimit()) continue;
        skFdSet(s->mFd, &sStFdSet);
        if (s->mFd > sStMaxFd) sStMaxFd = s->mFd;
      }
    }
  }
  // Adds to out and never replaces it, since out already carries the read descriptors.
  skFdSetOr(out->words, sStFdSet.words, skFdWords() * 4);
}

void SkWorld::sDispatchSelect(SkFdSet* rd, SkFdSet* wr, SkFdSet* /*ex*/, struct timeval* /*tv*/, int n) {
  // Runs before the test for n == 0, so timers still fire when the wait ended by timeout.
  sDispatchTimers();
  if (n == 0) return;
  unsigned total = 0;
  for (int p = 0; p < 2; p++) {
    total += sDispatchWr(p, wr, n);
    // Stopping early loses nothing: select() reports a descriptor again as long as it is still
    // ready, so the rest gets its turn in a later pass.
    if (total > sMaxCbPerPass) return;
    GenArray<SkSensorRdFd>* a = sRdFdArray[p];
    // Chosen by size: 20 slots with n = 5 go to sDispatchRd, while 33 slots, or n = 17 with few
    // slots, go to sDispatchRdBits.
    if ((a && a->mGetScanEnd() > 32) || n > 16)
      total += sDispatchRdBits(p, rd, n);
    else
      total += sDispatchRd(p, rd, n);
    if (total > sMaxCbPerPass) return;
    if (sUseStFd) {
      total += sDispatchSt(p, rd, n);
      if (total > sMaxCbPerPass) return;
    }
  }
}

// After select failed with another error than EINTR: find the descriptors
// that select refuses and tell their owners (their callback runs once, so its
// read or write fails and the owner cleans up; a sensor without a callback
// gets its clean-up callback, or is taken out when it has neither). A sensor
// still registered on a refused descriptor afterwards is disabled, so the
// loop does not spin on it.
void SkWorld::selectError(SkFdSet* rd, SkFdSet* wr, SkFdSet* ex) {
  int limit = sFdLimit();
  for (int d = 0; d < limit; d++) {
    // A failed select() leaves its sets unchanged, so rd still lists the descriptors that were
    // asked for. Each one is tried alone to find those refused.
    if (!skFdIsSet(d, rd) || probeFd(d, false)) continue;
    ULOG(LOG_MAJ, APP, "ERROR: In selectError rd fd(%d)", d);
    for (int p = 0; p < 2; p++) {
      GenArray<SkSensorRdFd>* a = sRdFdArray[p];
      for (uint32_t i = 0; a && i < a->mGetScanEnd(); i++) {
        if (!a->mIsUsed(i) || a->mSlot(i)->element.mFd != d) continue;
        SkSensorRdFd* s = &a->mSlot(i)->element;
        ULOG(LOG_MAJ, APP, "ERROR:selectError rd fd(%d)", d);
        if (s->mCallback)
          s->mCallback(s);
        else if (s->mCleanup)
          s->mCleanup(s);
        else
          sUnregisterRd(s);
        // The callback may have unregistered the sensor, reused its slot or replaced the array, so
        // s is not used again. The slot is checked afresh, and the descriptor probed once more in
        // case the owner has opened it anew.
        a = sRdFdArray[p];
        if (a && a->mIsUsed(i) && a->mSlot(i)->element.mFd == d && !probeFd(d, false)) {
          ULOG(LOG_MAJ, APP, "ERROR:selectError rd fd(%d) disabled", d);
          a->mSlot(i)->element.mDisable();
        }
      }
    }
  }
  // The same round for write sensors, probing for writing.
  for (int d = 0; d < limit; d++) {
    if (!skFdIsSet(d, wr) || probeFd(d, true)) continue;
    ULOG(LOG_MAJ, APP, "ERROR: In selectError wr fd(%d)", d);
    for (int p = 0; p < 2; p++) {
      GenArray<SkSensorWrFd>* a = sWrFdArray[p];
      for (uint32_t i = 0; a && i < a->mGetScanEnd(); i++) {
        if (!a->mIsUsed(i) || a->mSlot(i)->element.mFd != d) continue;
        SkSensorWrFd* s = &a->mSlot(i)->element;
        ULOG(LOG_MAJ, APP, "selectError wr fd(%d)", d);
        if (s->mCallback)
          s->mCallback(s);
        else if (s->mCleanup)
          s->mCleanup(s);
        else
          sUnregisterWr(s);
        a = sWrFdArray[p];
        if (a && a->mIsUsed(i) && a->mSlot(i)->element.mFd == d && !probeFd(d, true)) {
          ULOG(LOG_MAJ, APP, "selectError wr fd(%d) disabled", d);
          a->mSlot(i)->element.mDisable();
        }
      }
    }
  }
  // Stand-by descriptors were merged into rd, so the same set is scanned again. These sensors have
  // no clean-up step here: without a callback they are unregistered.
  if (sUseStFd) {
    for (int d = 0; d < limit; d++) {
      if (!skFdIsSet(d, rd) || probeFd(d, false)) continue;
      ULOG(LOG_MAJ, APP, "ERROR: In selectError rd fd(%d)", d);
      for (int p = 0; p < 2; p++) {
        GenArray<SkSensorStFd>* a = sStEnFdArray[p];
        for (uint32_t i = 0; a && i < a->mGetScanEnd(); i++) {
          if (!a->mIsUsed(i) || a->mSlot(i)->element.mFd != d) continue;
          SkSensorStFd* s = &a->mSlot(i)->element;
          ULOG(LOG_MAJ, APP, "ERROR:selectError stRd fd(%d)", d);
          if (s->mCallback)
            s->mCallback(s);
          else
            sUnregisterSt(s);
          a = sStEnFdArray[p];
          if (a && a->mIsUsed(i) && a->mSlot(i)->element.mFd == d && !probeFd(d, false)) {
            ULOG(LOG_MAJ, APP, "ERROR:selectError stRd fd(%d) disabled", d);
            a->mSlot(i)->element.mDisable();
            // Cleared at once, so the bit is gone from the stand-by master even before the
            // rebuild.
            skFdClr(d, &sStFdSet);
          }
        }
      }
    }
  }
  // Empties the pass's sets, so no descriptor of the failed wait can be taken for ready.
  skFdZero(rd);
  skFdZero(wr);
  skFdZero(ex);
  // From here to the flags, the sensors still registered are only listed in the log.
  for (int p = 0; p < 2; p++) {
    GenArray<SkSensorRdFd>* a = sRdFdArray[p];
    for (uint32_t i = 0; a && i < a->mGetScanEnd(); i++)
      if (a->mIsUsed(i)) ULOG(LOG_MAJ, APP, "ERROR:In valid  rd fd(%d)", a->mSlot(i)->element.mFd);
  }
  for (int p = 0; p < 2; p++) {
    GenArray<SkSensorWrFd>* a = sWrFdArray[p];
    for (uint32_t i = 0; a && i < a->mGetScanEnd(); i++)
      if (a->mIsUsed(i)) ULOG(LOG_MAJ, APP, "ERROR:In valid  wr fd(%d)", a->mSlot(i)->element.mFd);
  }
  if (sUseStFd) {
    for (int p = 0; p < 2; p++) {
      GenArray<SkSensorStFd>* a = sStEnFdArray[p];
      for (uint32_t i = 0; a && i < a->mGetScanEnd(); i++)
        if (a->mIsUsed(i)) ULOG(LOG_MAJ, APP, "ERROR:In valid  stRd fd(%d)", a->mSlot(i)->element.mFd);
    }
  }
  // Callbacks may have changed anything, so the next mPrepare rebuilds each master set from the
  // sensors.
  sRdChanged = 1;
  sWrChanged = 1;
  sStChanged = 1;
}
