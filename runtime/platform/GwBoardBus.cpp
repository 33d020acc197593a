/*
 * Selects the process's board bus and implements the one that maps windows of a device file. An
 * installed bus takes precedence; otherwise the build's choice is used. A register access goes
 * from physical address through a search of the mapped windows to a volatile byte, so open and
 * then map must succeed before read8 and write8 reach anything.
 */
#include "platform/GwBoardBus.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/GwPath.h"
#include "platform/GwReport.h"
#include "platform/GwSimBoard.h"

namespace {
std::atomic<GwBoardBus*> gInstalled{nullptr};

// The /dev/mem bus is created on the first call and never deleted, so its mappings stay usable
// during static destruction.
GwBoardBus& buildChoice() {
  if (kGwRealBoardBuild) {
    static GwDevMemBus* bus = new GwDevMemBus(gwPath("/dev/mem"));
    return *bus;
  }
  return gwSimBoard();
}
}  // namespace

bool gwBoardBusSimulated() { return gwBoardBus().simulated(); }

std::string gwBoardBackEndText(bool real, const char* simFile) {
  if (real) return "real board bus (/dev/mem) and I2C devices (/dev/i2c-*)";
  if (!simFile || !*simFile) return "simulated board, private state (GW_SIM_BOARD not set)";
  return std::string("simulated board, state file ") + simFile + " (GW_SIM_BOARD)";
}

void gwBoardBackEndReport() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  gwReport(GwReportLevel::Info, "board back end: %s",
           gwBoardBackEndText(kGwRealBoardBuild, kGwRealBoardBuild ? nullptr : std::getenv("GW_SIM_BOARD")).c_str());
}

GwBoardBus& gwBoardBus() {
  GwBoardBus* b = gInstalled.load(std::memory_order_acquire);
  return b ? *b : buildChoice();
}

void gwSetBoardBus(GwBoardBus* bus) { gInstalled.store(bus, std::memory_order_release); }

GwDevMemBus::GwDevMemBus(std::string devPath) : path_(std::move(devPath)) {}

GwDevMemBus::~GwDevMemBus() {
  for (int i = 0; i < count_; i++) munmap(const_cast<uint8_t*>(win_[i].mem), win_[i].len);
  close();
}

int GwDevMemBus::open() {
  if (fd_ >= 0) return 0;
  fd_ = ::open(path_.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
  return fd_ >= 0 ? 0 : -1;
}

bool GwDevMemBus::map(uint32_t phys, uint32_t len) {
  if (fd_ < 0 || len == 0) {
    errno = EBADF;
    return false;
  }
  if (count_ == kMaxWindows) {
    errno = ENOMEM;
    return false;
  }
  // mmap accepts only an offset that is a multiple of the page size, so an unaligned phys fails
  // here with EINVAL.
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(phys));
  if (p == MAP_FAILED) return false;
  win_[count_].base = phys;
  win_[count_].len = len;
  win_[count_].mem = static_cast<volatile uint8_t*>(p);
  count_++;
  return true;
}

void GwDevMemBus::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

volatile uint8_t* GwDevMemBus::find(uint32_t phys) const {
  // Unsigned subtraction wraps for an address below base, so one compare checks both ends: with
  // base 0x1000 and len 0x100, 0x10FF gives 0xFF and matches, while 0x0FFF gives 0xFFFFFFFF and
  // does not.
  for (int i = 0; i < count_; i++)
    if (phys - win_[i].base < win_[i].len) return win_[i].mem + (phys - win_[i].base);
  return nullptr;
}

uint8_t GwDevMemBus::read8(uint32_t phys) {
  volatile uint8_t* p = find(phys);
  return p ? *p : 0xFF;
}

void GwDevMemBus::write8(uint32_t phys, uint8_t value) {
  volatile uint8_t* p = find(phys);
  if (p) *p = value;
}
