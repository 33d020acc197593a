// Test fixture helpers: a System V semaphore set created for one test with a
// test-only key and removed afterwards, as the set's creator would lay it
// out (lock free, process places, close guard free).
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace gentest {

union SemArg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

class TestSemSet {
 public:
  // places: the initial value of semaphore 1.
  explicit TestSemSet(int places = 10) {
    // A key of our own per process, far from any real key.
    for (int attempt = 0; attempt < 16 && mId < 0; ++attempt) {
      mKey = static_cast<int32_t>(0x47570000u | ((static_cast<uint32_t>(getpid()) * 16u + attempt) & 0xffffu));
      mId = semget(mKey, 3, IPC_CREAT | IPC_EXCL | 0600);
      if (mId < 0 && errno != EEXIST) break;
    }
    if (mId < 0) return;
    unsigned short vals[3] = {1, static_cast<unsigned short>(places), 0};
    SemArg arg;
    arg.array = vals;
    semctl(mId, 0, SETALL, arg);
  }
  ~TestSemSet() {
    if (mId >= 0) semctl(mId, 0, IPC_RMID);
  }
  bool ok() const { return mId >= 0; }
  int32_t key() const { return mKey; }
  int id() const { return mId; }
  int val(int n) const { return semctl(mId, n, GETVAL); }
  void set(int n, int v) {
    SemArg arg;
    arg.val = v;
    semctl(mId, n, SETVAL, arg);
  }

 private:
  int32_t mKey = 0;
  int mId = -1;
};

}  // namespace gentest
