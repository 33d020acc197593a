#include "containers/GenSem.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <cstring>

#include "containers/GenErr.h"

namespace {

// semop, repeated when a signal interrupts the wait.
int semopRetry(int semId, struct sembuf* ops, size_t n) {
  int rc;
  do {
    rc = semop(semId, ops, n);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Undoes the first step of a close that cannot complete: takes back the
// place it gave and frees the guard, so that other closes do not wait on
// it. When the place cannot be taken back at once, only the guard is freed.
void closeRollback(int semId) {
  int saved = errno;
  struct sembuf both[2] = {{1, -1, SEM_UNDO | IPC_NOWAIT}, {2, -1, SEM_UNDO | IPC_NOWAIT}};
  if (semopRetry(semId, both, 2) < 0) {
    struct sembuf guard[1] = {{2, -1, SEM_UNDO | IPC_NOWAIT}};
    semopRetry(semId, guard, 1);
  }
  errno = saved;
}

}  // namespace

int sem_op(int semId, int value) {
  if (value == 0) {
    genErrSet("<sem_op()> Value is 0!!!");
    return -1;
  }
  struct sembuf row = {0, static_cast<short>(value), SEM_UNDO};
  if (semopRetry(semId, &row, 1) < 0) {
    genErrSet("<sem_op()> semop() error(%s)", std::strerror(errno));
    return -1;
  }
  return 0;
}

int GenSem::mOpen(int32_t key) {
  if (key == 0 || key == -1) return -1;
  int id = semget(static_cast<key_t>(key), 3, 0);
  if (id < 0) {
    genErrSet("<GenSem::mOpen()> semget() error(%s)", std::strerror(errno));
    return -1;
  }
  struct sembuf row = {1, -1, SEM_UNDO};
  if (semopRetry(id, &row, 1) < 0) {
    genErrSet("<GenSem::mOpen()> Can't Open semop() error(%s)", std::strerror(errno));
    return -1;
  }
  return id;
}

int GenSem::mClose(int semId) {
  struct sembuf first[3] = {{2, 0, 0}, {2, 1, SEM_UNDO}, {1, 1, SEM_UNDO}};
  if (semopRetry(semId, first, 3) < 0) {
    genErrSet("<GenSem::mClose()> semop() error(%s)", std::strerror(errno));
    return -1;
  }
  int val = semctl(semId, 1, GETVAL);
  if (val < 0) {
    genErrSet("<GenSem::mClose()> Can't GETVAL semctl() error(%s)", std::strerror(errno));
    closeRollback(semId);
    return -1;
  }
  if (val > IPC_SEM_MAXPROC_NUM) {
    genErrSet("<GenSem::mClose()> Invalid Stats(semval > IPC_SEM_MAXPROC_NUM");
    closeRollback(semId);
    return -1;
  }
  struct sembuf last[1] = {{2, -1, SEM_UNDO}};
  if (semopRetry(semId, last, 1) < 0) {
    genErrSet("<GenSem::mClose()> Can't Unlock semop() error(%s)", std::strerror(errno));
    return -1;
  }
  return 0;
}

// The POSIX calls report by their result; it is copied to errno so that the
// callers' "err(%s)" texts name the cause.
int GenMutex::mInit() {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) {
    errno = rc;
    return 0;
  }
  rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (rc != 0) {
    pthread_mutexattr_destroy(&attr);
    errno = rc;
    return 0;
  }
  int rcInit = pthread_mutex_init(&mMutex, &attr);
  int rcDestroy = pthread_mutexattr_destroy(&attr);
  if (rcInit != 0 || rcDestroy != 0) {
    errno = rcInit != 0 ? rcInit : rcDestroy;
    return 0;
  }
  return 1;
}

int GenMutex::mLock() {
  int rc = pthread_mutex_lock(&mMutex);
  if (rc != 0) errno = rc;
  return rc == 0 ? 1 : 0;
}

int GenMutex::mUnlock() {
  int rc = pthread_mutex_unlock(&mMutex);
  if (rc != 0) errno = rc;
  return rc == 0 ? 1 : 0;
}

int GenMutex::mTryLock() {
  int rc = pthread_mutex_trylock(&mMutex);
  if (rc != 0) errno = rc;
  return rc == 0 ? 1 : 0;
}

void GenMutex::mDestroy() { pthread_mutex_destroy(&mMutex); }
