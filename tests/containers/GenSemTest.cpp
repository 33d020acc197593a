/*
 * Drives the semaphore lock and the process-shared mutex against real kernel objects, with the
 * results read back from the kernel and from child processes. TestSemSet supplies a set of three
 * semaphores: the lock at 0, the count of free process places at 1 and the close guard at 2.
 * mOpen() takes a place, mLock() and mUnlock() move the lock between 1 and 0, and mClose() gives
 * the place back. Tests that need such a set are skipped where it cannot be created.
 */
#include "containers/GenSem.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "containers/GenErr.h"
#include "containers/GenSemTest.h"

using gentest::TestSemSet;

#define NEED_SET(s)                                                  \
  if (!(s).ok()) GTEST_SKIP() << "System V semaphores not available"

TEST(GenSem, OpenRefusals) {
  genErrSet("untouched");
  EXPECT_EQ(GenSem::mOpen(0), -1);
  EXPECT_EQ(GenSem::mOpen(-1), -1);
  EXPECT_STREQ(genErrBuff, "untouched");

  TestSemSet probe;
  NEED_SET(probe);
  int32_t absent = probe.key() ^ 0x00008000;  // no set was made for this key
  EXPECT_EQ(GenSem::mOpen(absent), -1);
  EXPECT_EQ(std::string(genErrBuff).rfind("<GenSem::mOpen()> semget() error(", 0), 0u);
  // Without IPC_CREAT this semget() is a pure lookup, so its failure shows that the refused
  // mOpen() left no set behind.
  EXPECT_LT(semget(absent, 3, 0), 0);  // and nothing was created

  // To semop() a zero operation means waiting for the value to become zero, not changing it, so
  // sem_op() reports it as an error of its own.
  EXPECT_EQ(sem_op(probe.id(), 0), -1);
  EXPECT_STREQ(genErrBuff, "<sem_op()> Value is 0!!!");
  EXPECT_EQ(sem_op(-1, 1), -1);
  EXPECT_EQ(std::string(genErrBuff).rfind("<sem_op()> semop() error(", 0), 0u);
}

TEST(GenSem, OpenLockCloseCountPlaces) {
  TestSemSet s(10);
  NEED_SET(s);
  int id = GenSem::mOpen(s.key());
  ASSERT_EQ(id, s.id());
  EXPECT_EQ(s.val(1), 9);
  ASSERT_EQ(GenSem::mLock(id), 0);
  EXPECT_EQ(s.val(0), 0);
  ASSERT_EQ(GenSem::mUnlock(id), 0);
  EXPECT_EQ(s.val(0), 1);
  ASSERT_EQ(GenSem::mClose(id), 0);
  EXPECT_EQ(s.val(1), 10);
  EXPECT_EQ(s.val(2), 0);
}

TEST(GenSem, CloseAtPlaceLimit) {
  TestSemSet s(10);
  NEED_SET(s);
  struct Case {
    int before;
    int rc;
    int after;
  } cases[] = {
      {IPC_SEM_MAXPROC_NUM - 1, 0, IPC_SEM_MAXPROC_NUM},      // reaches 1000: passes
      {IPC_SEM_MAXPROC_NUM, -1, IPC_SEM_MAXPROC_NUM},         // 1001: refused and taken back
  };
  for (const Case& c : cases) {
    // The count is forced directly, so mClose() can be tried at the limit without a thousand opens
    // before it.
    s.set(1, c.before);
    genErrClear();
    EXPECT_EQ(GenSem::mClose(s.id()), c.rc) << c.before;
    EXPECT_EQ(s.val(1), c.after) << c.before;
    EXPECT_EQ(s.val(2), 0) << "the close guard is free again";
    if (c.rc < 0) {
      EXPECT_STREQ(genErrBuff, "<GenSem::mClose()> Invalid Stats(semval > IPC_SEM_MAXPROC_NUM");
    }
  }
  EXPECT_EQ(GenSem::mClose(-1), -1);
  EXPECT_EQ(std::string(genErrBuff).rfind("<GenSem::mClose()> semop() error(", 0), 0u);
}

TEST(GenSem, LockExcludesOtherProcessAndIsReturnedAtExit) {
  TestSemSet s(10);
  NEED_SET(s);
  int id = GenSem::mOpen(s.key());
  ASSERT_GE(id, 0);
  int pipeFd[2];
  ASSERT_EQ(pipe(pipeFd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Takes the lock and ends without releasing it: the undo gives it back.
    int rc = GenSem::mLock(id);
    char c = 'x';
    (void)!write(pipeFd[1], &c, 1);
    // _exit() skips the destructors; a normal return would run the child's copy of ~TestSemSet and
    // remove the set while the parent still uses it.
    _exit(rc == 0 ? 0 : 1);
  }
  char c;
  ASSERT_EQ(read(pipeFd[0], &c, 1), 1);
  int status = 0;
  // The kernel applies the undo while the child exits, so the lock value may be read only after
  // the child has been reaped.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(s.val(0), 1);
  EXPECT_EQ(GenSem::mLock(id), 0);
  EXPECT_EQ(GenSem::mUnlock(id), 0);
  EXPECT_EQ(GenSem::mClose(id), 0);
  close(pipeFd[0]);
  close(pipeFd[1]);
}

TEST(GenMutex, SharedAcrossFork) {
  void* mem = mmap(nullptr, sizeof(GenMutex), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  GenMutex* m = static_cast<GenMutex*>(mem);
  ASSERT_EQ(m->mInit(), 1);
  ASSERT_EQ(m->mLock(), 1);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The parent holds it: a try fails at once in this process too.
    int held = m->mTryLock() == 0;
    _exit(held ? 0 : 1);
  }
  int status = 0;
  // The parent unlocks after this wait, so the child's try is certain to meet a held mutex.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(m->mUnlock(), 1);
  EXPECT_EQ(m->mTryLock(), 1);
  EXPECT_EQ(m->mUnlock(), 1);
  m->mDestroy();
  munmap(mem, sizeof(GenMutex));
}
