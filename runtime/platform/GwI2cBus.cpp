/*
 * Hands out the I2C back end in use, the installed one or else the build's choice, and a lock
 * between bus users. One back end passes calls to the kernel; the other maps its descriptors to
 * slave addresses under a mutex and answers transfers from the simulated board's state. The order
 * is open, setSlave, smbus, close. A device behind the multiplexer also needs its branch selected
 * by a byte write to 0x70, with one GwI2cLock held from that write through the transfers relying
 * on it.
 */
#include "platform/GwI2cBus.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/GwBoardBus.h"
#include "platform/GwPath.h"
#include "platform/GwReport.h"
#include "platform/GwSimBoard.h"

namespace {
std::atomic<GwI2cBus*> gInstalled{nullptr};

// Built on the first call and never deleted, so the reference stays valid until the process ends.
GwI2cBus& buildChoice() {
  static GwI2cBus* bus = kGwRealBoardBuild ? static_cast<GwI2cBus*>(new GwDevI2cBus()) : new GwSimI2cBus();
  return *bus;
}


int fail(int e) {
  errno = e;
  return -1;
}

// The tachometer count a fan controller shows for input i.
uint8_t fanCount(const GwSimFan& fan, int i) {
  if (gwSimLoad(&fan.countSet[i])) return gwSimLoad(&fan.regs[i]);
  uint8_t speed = gwSimLoad(&fan.regs[6]);
  return speed == 11 ? 80 : speed == 3 ? 40 : 0;
}

// A byte register device transfer (byte data or word data, read or write)
// on `regs` of `count` registers; `read` gives register r's value.
template <typename ReadFn, typename WriteFn>
int regTransfer(uint8_t rw, uint8_t reg, int size, union i2c_smbus_data* data, int count, ReadFn read,
                WriteFn write) {
  // Checked before either callback runs, since the callbacks index arrays of count registers.
  if (reg >= count) return fail(EIO);
  if (size == I2C_SMBUS_BYTE_DATA) {
    if (rw == I2C_SMBUS_READ)
      data->byte = read(reg);
    else
      write(reg, data->byte);
    return 0;
  }
  if (size == I2C_SMBUS_WORD_DATA) {
    // A word carries one register in its low byte: writing 0x1234 stores 0x34, and the next
    // register is untouched.
    if (rw == I2C_SMBUS_READ)
      data->word = read(reg);
    else
      write(reg, static_cast<uint8_t>(data->word & 0xFF));
    return 0;
  }
  return fail(EINVAL);
}
}  // namespace

GwI2cBus& gwI2cBus() {
  GwI2cBus* b = gInstalled.load(std::memory_order_acquire);
  return b ? *b : buildChoice();
}

// Only the pointer is kept, so the caller's bus must outlive every use of it.
void gwSetI2cBus(GwI2cBus* bus) { gInstalled.store(bus, std::memory_order_release); }

int GwDevI2cBus::open(const char* dev) { return ::open(dev, O_RDWR | O_CLOEXEC); }

int GwDevI2cBus::setSlave(int fd, int addr, bool force) {
  return ioctl(fd, force ? I2C_SLAVE_FORCE : I2C_SLAVE, addr) < 0 ? -1 : 0;
}

int GwDevI2cBus::smbus(int fd, uint8_t readWrite, uint8_t command, int size, union i2c_smbus_data* data) {
  struct i2c_smbus_ioctl_data args;
  args.read_write = readWrite;
  args.command = command;
  args.size = static_cast<__u32>(size);
  args.data = data;
  return ioctl(fd, I2C_SMBUS, &args);
}

int GwDevI2cBus::close(int fd) { return ::close(fd); }

int GwSimI2cBus::open(const char*) {
  GwSimState* s = gwSimBoard().state();
  if (!s) return fail(ENODEV);
  if (gwSimLoad(&s->i2c.openFail)) return fail(ENOENT);
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> lock(mu_);
  // Until setSlave replaces the -1, smbus answers ENXIO on this descriptor.
  slave_[fd] = -1;
  return fd;
}

int GwSimI2cBus::setSlave(int fd, int addr, bool) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = slave_.find(fd);
  if (it == slave_.end()) return fail(EBADF);
  if (addr < 0 || addr > 0x7F) return fail(EINVAL);
  it->second = addr;
  return 0;
}

int GwSimI2cBus::close(int fd) {
  {
    // The entry goes before the descriptor is closed: once closed, its number may be reused by an
    // open in another thread, whose new entry would then be erased.
    std::lock_guard<std::mutex> lock(mu_);
    if (slave_.erase(fd) == 0) return fail(EBADF);
  }
  return ::close(fd);
}

int GwSimI2cBus::smbus(int fd, uint8_t rw, uint8_t cmd, int size, union i2c_smbus_data* data) {
  int addr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = slave_.find(fd);
    if (it == slave_.end()) return fail(EBADF);
    addr = it->second;
  }
  GwSimState* s = gwSimBoard().state();
  if (!s || addr < 0) return fail(ENXIO);
  GwSimI2c& d = s->i2c;
  // Only byte transfers may come without data; regTransfer dereferences it.
  if (size != I2C_SMBUS_BYTE && !data) return fail(EINVAL);
  int rc;
  uint8_t branch = gwSimLoad(&d.mux);
  switch (addr) {
    case 0x70:
      if (gwSimLoad(&d.muxFail)) return fail(EIO);
      if (size != I2C_SMBUS_BYTE) return fail(EINVAL);
      // A byte write carries its value in the command argument, so cmd 0x04 selects the first fan
      // controller.
      if (rw == I2C_SMBUS_WRITE)
        gwSimStore(&d.mux, cmd);
      else if (data)
        data->byte = branch;
      rc = 0;
      break;
    case 0x49:
      // The branch is tested before the failure switch, so an unselected device gives ENXIO even
      // when set to fail.
      if (branch != 0x02) return fail(ENXIO);
      if (gwSimLoad(&d.sensorFail)) return fail(EIO);
      if (size == I2C_SMBUS_BYTE) {
        if (rw == I2C_SMBUS_WRITE) gwSimStore(&d.sensorPointer, cmd);
        rc = 0;
        break;
      }
      rc = regTransfer(
          rw, cmd, size, data, 4,
          [&](uint8_t r) -> uint8_t { return r == 0 ? static_cast<uint8_t>(gwSimLoad(&d.temperature)) : 0; },
          [](uint8_t, uint8_t) {});
      break;
    case 0x1B: {
      if (branch != 0x04 && branch != 0x08) return fail(ENXIO);
      GwSimFan& fan = d.fan[branch == 0x04 ? 0 : 1];
      if (gwSimLoad(&fan.fail)) return fail(EIO);
      if (size == I2C_SMBUS_BYTE) return fail(EINVAL);
      rc = regTransfer(
          rw, cmd, size, data, 8,
          [&](uint8_t r) -> uint8_t { return r < 2 ? fanCount(fan, r) : gwSimLoad(&fan.regs[r]); },
          [&](uint8_t r, uint8_t v) {
            if (r >= 2) gwSimStore(&fan.regs[r], v);
          });
      break;
    }
    case 0x40:
      if (gwSimLoad(&d.powerFail)) return fail(EIO);
      if (size == I2C_SMBUS_BYTE) return fail(EINVAL);
      rc = regTransfer(
          rw, cmd, size, data, 32, [&](uint8_t r) { return gwSimLoad(&d.power[r]); },
          [&](uint8_t r, uint8_t v) { gwSimStore(&d.power[r], v); });
      break;
    default:
      return fail(ENXIO);
  }
  // Counts successful transfers only; atomic because other processes may share this state.
  if (rc == 0) __atomic_add_fetch(&d.transfers, 1u, __ATOMIC_ACQ_REL);
  return rc;
}

std::string gwI2cLockPath() { return gwPath("/GW/run/i2c-0.lock"); }

namespace {
// Creates the folders above `path` that are missing.
void makeParents(const std::string& path) {
  // Starts past the leading slash and stops before the file name: "/a/b/c" makes "/a", then
  // "/a/b". Results are ignored, as a folder may already exist; a real failure shows up in the
  // open that follows.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0755);
}
}  // namespace

GwI2cLock::GwI2cLock() {
  std::string path = gwI2cLockPath();
  makeParents(path);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    gwReport(GwReportLevel::Minor, "[GwI2cLock] cannot open %s: %s", path.c_str(), strerror(errno));
    return;
  }
  // A signal can interrupt the wait, so EINTR tries again.
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    gwReport(GwReportLevel::Minor, "[GwI2cLock] flock %s: %s", path.c_str(), strerror(errno));
    ::close(fd_);
    // Makes held() false and keeps the destructor from closing the descriptor twice.
    fd_ = -1;
    return;
  }
}

GwI2cLock::~GwI2cLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}
