// The poll and epoll sensor sets: the world's descriptor interest when it
// does not wait with select().
//
// Each set keeps one SkSensorRW record per descriptor (indexed by the
// descriptor) naming the descriptor's read and write sensor, and the interest
// in the form its system call wants: a pollfd array for poll(), the kernel's
// interest list plus a result buffer for epoll. The world makes at most one
// set (SkWorld::init with epollMaxFd > 0, or SkWorld::initPoll) and the
// registry and the sensors' enable/disable members keep it up to date; a
// program never calls these members itself.
//
// Interest is level-triggered: a descriptor that stays ready is reported
// again at the next wait, so a pass that stops at the callback limit loses
// nothing.
#pragma once
#include <poll.h>
#include <sys/epoll.h>
#include <sys/time.h>

#include <cstdint>

#include "world/SkWorld.h"

// The poll set, serving SkWorld::sMainLoopPoll.
class SkSensorPoll {
 public:
  // Room for descriptors 0..maxFd (more grow the set); mIsValid tells
  // whether the set is usable.
  explicit SkSensorPoll(int maxFd);
  ~SkSensorPoll();
  SkSensorPoll(const SkSensorPoll&) = delete;
  SkSensorPoll& operator=(const SkSensorPoll&) = delete;

  // Enters rd and / or wr for fd (a descriptor already entered keeps its
  // other sensor); the record, or NULL.
  SkSensorRW* mAdd(int fd, SkSensorRdFd* rd, SkSensorWrFd* wr);
  // Takes rd / wr out (those equal to the record's); the descriptor leaves
  // the set with its last sensor. *out (when given): the remaining events.
  int mDel(int fd, SkSensorRdFd* rd, SkSensorWrFd* wr, short* out);
  // Takes the descriptor out with both its sensors.
  int mForcedDel(int fd);
  // Stores the given sensors again and recomputes the events.
  SkSensorRW* mEnableSensor(int fd, SkSensorRdFd* rd, SkSensorWrFd* wr);
  // Clears the given sensors; the descriptor stays, possibly with no events.
  int mDisableSensor(int fd, SkSensorRdFd* rd, SkSensorWrFd* wr);

  // The descriptor's record, or NULL.
  SkSensorRW* mRecord(int fd) const;
  // Index of the descriptor's entry among the first mPollIdx, or -1.
  int mFindEntry(int fd) const;

  int mWinStart;              // start of the set's window in the poll loop's buffer
  int mWinCount;              // entries in that window
  struct pollfd* mPollFds;    // one entry per descriptor, in the order of addition
  int mPollIdx;               // entries in use
  SkSensorRWArray* mRWArray;  // the per-descriptor records
  int mIsValid;               // 1 once fully built
  int mPollCap;               // entries mPollFds has room for
};

// The epoll set, serving the select loop in epoll mode.
class SkSensorDevPoll {
 public:
  explicit SkSensorDevPoll(int maxFd);
  ~SkSensorDevPoll();
  SkSensorDevPoll(const SkSensorDevPoll&) = delete;
  SkSensorDevPoll& operator=(const SkSensorDevPoll&) = delete;

  SkSensorRW* mAdd(int fd, SkSensorRdFd* rd, SkSensorWrFd* wr);
  int mDel(int fd, SkSensorRdFd* rd, SkSensorWrFd* wr);
  int mForcedDel(int fd);
  SkSensorRW* mEnableSensor(int fd, SkSensorRdFd* rd, SkSensorWrFd* wr);
  int mDisableSensor(int fd, SkSensorRdFd* rd, SkSensorWrFd* wr);

  // The kernel's interest list: add, modify (an empty mask takes the
  // descriptor out of the list, so that a hang-up nobody listens to cannot
  // wake every wait), remove (a failure is only traced: closing a
  // descriptor removes it as well).
  int mSetEvents(int fd, int mask);
  int mModifyEvents(int fd, int mask);
  int mResetEvents(int fd);

  // Waits at most *tv (NULL: no limit); the number of results, or -1.
  int mWaitForEvents(struct timeval* tv);
  // Runs the due timers, then the ready sensors (priority 0 before 1, write
  // before read) within the world's per-pass limit; the callbacks run.
  int mDispatchSensors(int n);

  SkSensorRW* mRecord(int fd) const;

  int mFd;                       // the epoll descriptor; -1 after destruction
  struct epoll_event* mPollFds;  // the wait's result buffer
  SkSensorRWArray* mRWArray;     // the per-descriptor records
  int mIsValid;                  // 1 once fully built
  int mPollCap;                  // results mPollFds has room for
};

// Grow notifications of the record arrays: the entry / result array of the
// world's set follows the record array's new size.
void skSensorPollRWArrayGrowNotifyFn(SkSensorRWArray* array, uint32_t sizeBefore);
void skSensorDevPollRWArrayGrowNotifyFn(SkSensorRWArray* array, uint32_t sizeBefore);
