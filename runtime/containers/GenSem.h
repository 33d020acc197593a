// Locks for the shared-memory containers.
//
// GenSem works on a System V semaphore set of three semaphores that someone
// else created: semaphore 0 is the lock (1 free, 0 held), semaphore 1 counts
// the process places left (at most IPC_SEM_MAXPROC_NUM) and semaphore 2
// guards the close. Every operation uses SEM_UNDO, so a process that ends
// gives back its lock and its place. No code here creates or removes a set.
//
// GenMutex is a POSIX mutex set up to work across processes when it lies in
// memory that those processes share. It is not robust: a process that ends
// while holding it leaves it held.
//
// Failures leave a text in genErrBuff; nothing is logged.
#pragma once

#include <pthread.h>

#include <cstdint>

constexpr int IPC_SEM_MAXPROC_NUM = 1000;

// Performs {semaphore 0, value, SEM_UNDO} on the set; 0, or -1.
int sem_op(int semId, int value);

class GenSem {
 public:
  GenSem() : mKey(0), mSemId(0), mOpened(0) {}

  // Opens an existing set by key (never creates one) and takes one process
  // place. Returns the set id, or -1 (keys 0 and -1 are refused silently).
  static int mOpen(int32_t key);
  // Gives the process place back. 0, or -1.
  static int mClose(int semId);
  static int mLock(int semId) { return sem_op(semId, -1); }
  static int mUnlock(int semId) { return sem_op(semId, 1); }

  // The record's three words, filled by the owner.
  int32_t mKey;
  int32_t mSemId;
  uint32_t mOpened;
};

class GenMutex {
 public:
  // Sets the mutex up as process-shared. 1, or 0.
  int mInit();
  int mLock();
  int mUnlock();
  int mTryLock();
  void mDestroy();

  pthread_mutex_t mMutex;
};
