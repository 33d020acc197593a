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

  // Makes the mode's descriptor set for descriptors up to maxFd: 1 made, 0
  // made but unusable (deleted again; the world stays in select mode), -1
  // not made. mClose deletes it.
  virtual int mOpen(int /*maxFd*/) { return 1; }
  virtual void mClose() {}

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

// The modes (one process-wide instance each).
SkWaitMode* skWaitSelect();
SkWaitMode* skWaitPoll();   // SkSensorPoll, SkWorld::sMainLoopPoll
SkWaitMode* skWaitEpoll();  // SkSensorDevPoll inside the select loop

// One ready descriptor of a poll or epoll wait. The event bits are those
// poll and epoll share: in 0x1, out 0x4, error 0x8, hang-up 0x10, invalid 0x20.
struct SkReady {
  int fd;
  uint32_t ev;
};
constexpr uint32_t kSkReadyIn = 0x1;
constexpr uint32_t kSkReadyOut = 0x4;
constexpr uint32_t kSkReadyErr = 0x8;
constexpr uint32_t kSkReadyHup = 0x10;
constexpr uint32_t kSkReadyNval = 0x20;

// The dispatch shared by the poll and epoll modes: runs the sensors of the
// ready descriptors, priority 0 before 1 and within a priority the write
// sensors before the read sensors, and returns as soon as the count of
// callbacks exceeds SkWorld::sMaxCbPerPass. An entry that reports only an
// error or a hang-up runs its read sensor (its write sensor when it has no
// read sensor), whose read or write then reports the error; an invalid
// descriptor still entered after the callbacks is dropped; a ready sensor
// without a callback is forced out. label starts the trace lines.
unsigned skDispatchReady(const char* label, SkSensorRWArray* rw, const SkReady* ready, int n, int (*forcedDel)(int fd));
// The record of fd in rw, or nullptr.
SkSensorRW* skRecordOf(SkSensorRWArray* rw, int fd);

// 1 when fd lies below the process's descriptor limit (the poll and epoll
// modes size their records by descriptor, so nothing larger is taken).
int skFdBelowLimit(int fd);

// Words of the sets in use (32, or 640 with large sets).
int skFdWords();
// Low 32 bits of an address, for the "%x" fields of trace lines.
unsigned skAddr32(const void* p);

// Generation of each timer slot: changes whenever the slot's timer is
// unregistered, so the loop can tell that a callback freed (and maybe reused)
// its own slot.
uint32_t skTimerGen(int32_t arrId);
