// The world's wait mechanism behind one interface: select here, poll and
// epoll beside it. The loop (SkWorld.cpp) and the registry (SkWorldReg.cpp)
// are shared; a mode only says how descriptor interest is kept, how the pass
// waits, how the ready descriptors are dispatched and how a failed wait is
// handled. Internal to the world.
#pragma once
#include <sys/time.h>

#include "world/SkWorld.h"

class SkWaitMode {
 public:
  virtual ~SkWaitMode() {}
  virtual const char* mName() const = 0;

  // 1 when the mode can serve the descriptor.
  virtual int mFdOk(int fd) const = 0;
  // Descriptor interest. mAdd* run once the copy is stored; 0 refuses it and
  // the registry then takes the copy back out. mDel* run after the slot was
  // released (released = 1) or found unused (released = 0).
  virtual int mAddRd(SkSensorRdFd* s) = 0;
  virtual void mDelRd(SkSensorRdFd* s, int released) = 0;
  virtual void mEnableRd(SkSensorRdFd* s) = 0;
  virtual void mDisableRd(SkSensorRdFd* s) = 0;
  virtual int mAddWr(SkSensorWrFd* s) = 0;
  virtual void mDelWr(SkSensorWrFd* s, int released) = 0;
  virtual void mEnableWr(SkSensorWrFd* s) = 0;
  virtual void mDisableWr(SkSensorWrFd* s) = 0;

  // The pass: build the pass's sets, wait, dispatch, handle a failed wait.
  virtual void mPrepare(SkFdSet* rd, SkFdSet* wr, SkFdSet* ex, int mode) = 0;
  virtual int mWait(int nfds, SkFdSet* rd, SkFdSet* wr, SkFdSet* ex, struct timeval* tv) = 0;
  virtual void mDispatch(SkFdSet* rd, SkFdSet* wr, SkFdSet* ex, struct timeval* tv, int n) = 0;
  virtual void mWaitError(SkFdSet* rd, SkFdSet* wr, SkFdSet* ex) = 0;
};

// The select mode (one process-wide instance).
SkWaitMode* skWaitSelect();

// Words of the sets in use (32, or 640 with large sets).
int skFdWords();
// Low 32 bits of an address, for the "%x" fields of trace lines.
unsigned skAddr32(const void* p);

// Generation of each timer slot: changes whenever the slot's timer is
// unregistered, so the loop can tell that a callback freed (and maybe reused)
// its own slot.
uint32_t skTimerGen(int32_t arrId);
