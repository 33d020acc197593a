// I2C seam: one bus interface (open, select the slave, one SMBus transfer,
// close), with the Linux i2c-dev back end on the board and simulated
// devices elsewhere and in a GW_SIM_HARDWARE build (chosen by the build, or
// by a test with gwSetI2cBus).
//
// Simulated devices, in the simulated board's shared state (GwSimBoard.h),
// so that a second process (gw_board_sim, a test) sets their values:
//   0x70  multiplexer: its control byte selects the branch 0x02 (sensor),
//         0x04 (fan controller 1), 0x08 (fan controller 2); it keeps its
//         value across open and close, and across processes
//   0x49  temperature sensor behind 0x02: pointer 0, a word read gives the
//         signed whole degrees in its low byte
//   0x1B  fan controllers behind 0x04 and 0x08: registers 0 and 1 are the
//         tachometer counts, which follow register 6 (11 gives 80, 3 gives
//         40, other values 0) unless a count is set; 4 configuration, 5, 6
//   0x40  power controller, 32 plain registers, no branch needed
// A device behind another branch than the selected one does not answer
// (ENXIO); a device whose failure switch is on fails every transfer (EIO).
#pragma once
#include <linux/i2c.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class GwI2cBus {
 public:
  virtual ~GwI2cBus() = default;
  // The descriptor, or -1 with errno set.
  virtual int open(const char* dev) = 0;
  // Selects the slave of later transfers on fd: 0, or -1 with errno set.
  virtual int setSlave(int fd, int addr, bool force) = 0;
  // One SMBus transfer (read_write 1 read, 0 write; size I2C_SMBUS_*):
  // 0, or -1 with errno set, as the i2c-dev ioctl answers.
  virtual int smbus(int fd, uint8_t readWrite, uint8_t command, int size, union i2c_smbus_data* data) = 0;
  virtual int close(int fd) = 0;
};

// The back end of this process (the installed one, else the build's choice).
GwI2cBus& gwI2cBus();
// Tests: installs a back end (nullptr restores the build's choice).
void gwSetI2cBus(GwI2cBus* bus);

// The Linux i2c-dev back end.
class GwDevI2cBus : public GwI2cBus {
 public:
  int open(const char* dev) override;
  int setSlave(int fd, int addr, bool force) override;
  int smbus(int fd, uint8_t readWrite, uint8_t command, int size, union i2c_smbus_data* data) override;
  int close(int fd) override;
};

// The simulated devices. Each open gives a real descriptor (of /dev/null),
// so that a descriptor is never shared with another open file.
class GwSimI2cBus : public GwI2cBus {
 public:
  int open(const char* dev) override;
  int setSlave(int fd, int addr, bool force) override;
  int smbus(int fd, uint8_t readWrite, uint8_t command, int size, union i2c_smbus_data* data) override;
  int close(int fd) override;

 private:
  std::mutex mu_;
  std::unordered_map<int, int> slave_;  // descriptor -> slave address (-1 none)
};

// The bus lock: Tolv and Quorb share the multiplexer, so a selection and
// the transfers that depend on it are made while holding this lock. An
// exclusive flock on gwI2cLockPath(), taken for the life of the object
// (across threads and processes alike; not recursive). When the lock file
// cannot be opened the failure is reported and the caller goes on unlocked.
class GwI2cLock {
 public:
  GwI2cLock();
  ~GwI2cLock();
  GwI2cLock(const GwI2cLock&) = delete;
  GwI2cLock& operator=(const GwI2cLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// "/GW/run/i2c-0.lock" under the system root.
std::string gwI2cLockPath();
